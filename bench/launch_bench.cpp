// Time from process start to the first line the managed Main prints: the
// launcher on an app bundle against the stock mono command on the same
// assembly, measured alternately in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ratio.h"

extern char **environ;

namespace {

// Spawns argv with stdout on a pipe; returns seconds until its first line.
double time_to_first_line(std::vector<std::string> argv)
{
  int fds[2];
  if (pipe(fds) != 0)
    return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(&a[0]);
  args.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  close(fds[1]);
  double seconds = 0;
  if (rc == 0) {
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  return seconds;
}

void BM_launcher_to_first_line(benchmark::State &state)
{
  for (auto _ : state)
    state.SetIterationTime(time_to_first_line({HELLO_BUNDLE "/HelloApp"}));
}
BENCHMARK(BM_launcher_to_first_line)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_stock_mono_to_first_line(benchmark::State &state)
{
  for (auto _ : state)
    state.SetIterationTime(time_to_first_line({MONO_EXE, HELLO_BUNDLE "/HelloApp.exe"}));
}
BENCHMARK(BM_stock_mono_to_first_line)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_foundation_baseline_to_first_line(benchmark::State &state)
{
  for (auto _ : state)
    state.SetIterationTime(time_to_first_line({FOUNDATION_BASELINE}));
}
BENCHMARK(BM_foundation_baseline_to_first_line)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
  // The IDE wait of a debug build is not part of these figures: no IDE is
  // configured for these runs, so the start-up wait ends as soon as the
  // debug configuration has found nothing to connect to.
  std::printf("IDE wait of the debug build: none configured in these runs (the wait ends when the configuration "
              "finds no IDE)\n");
  int rv = bench::run_and_print_ratios(argc, argv, {{"BM_launcher_to_first_line", "BM_stock_mono_to_first_line", 1.2}});
  std::printf("(BM_foundation_baseline is an empty program linked like the launcher: the platform libraries' own\n"
              " load cost, which the launcher pays before main and the stock command does not.)\n");
  return rv;
}
