// Runs a program to completion and captures what it printed.
#ifndef BREVANE_TEST_PROCESS_H
#define BREVANE_TEST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace testsupport {

struct ProcessResult {
  int exit_code = -1; // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false; // killed after the caller's time limit
  std::string out;
  std::string err;
  bool has_out_line(const std::string &line) const
  {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }
};

inline std::string read_file(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `env` entries are added to (or override) this process's environment.
// With `timeout_seconds` above 0 a process still running then is killed, so
// a hang fails the test instead of stalling the suite.
inline ProcessResult run_process(const std::vector<std::string> &argv,
                                 const std::map<std::string, std::string> &env = {}, int timeout_seconds = 0)
{
  char out_path[] = "/tmp/brevane-out-XXXXXX";
  char err_path[] = "/tmp/brevane-err-XXXXXX";
  int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);

  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0)
      env_strings.push_back(entry);
  }
  for (auto &kv : env)
    env_strings.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp, args;
  for (auto &s : env_strings)
    envp.push_back(const_cast<char *>(s.c_str()));
  envp.push_back(nullptr);
  for (auto &s : argv)
    args.push_back(const_cast<char *>(s.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ProcessResult result;
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    if (timeout_seconds > 0) {
      // Polled every 10 ms: the child is not ours to signal-wait on portably.
      for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
        if (waited_ms >= timeout_seconds * 1000) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          result.timed_out = true;
          break;
        }
        usleep(10000);
      }
    } else {
      waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status))
      result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

// Runs job(0) to job(count - 1), `parallel` at a time, and returns what the
// jobs that failed said, in the order they failed: a job returns an empty
// string when its run ended as expected (a rare fault shows only across
// many runs).
inline std::vector<std::string> run_concurrently(int count, int parallel, const std::function<std::string(int)> &job)
{
  std::atomic<int> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; w++)
    workers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        std::string failure = job(i);
        if (failure.empty())
          continue;
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back(std::move(failure));
      }
    });
  for (std::thread &worker : workers)
    worker.join();
  return failures;
}

} // namespace testsupport

#endif
