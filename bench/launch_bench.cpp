// Start-up: the launcher on an app bundle against the platform's floor,
// measured in alternating rounds of whole processes in one run.
//
// The floor is what any launcher of this design on this platform pays: the
// stock mono command on the same assembly, plus a small program that makes
// the least Foundation use the launcher needs before Mono starts (a pool,
// the main bundle, a detached NSThread, the default notification center:
// GNUstep's load and first use, which the stock command does not pay), less
// a bare C program (the process start both of them pay).
//
// Prints, as medians: the time from process start to the first line the
// managed Main prints (what the ratios compare), to the end of the process,
// and the peak resident memory of every subject, the floor, each launcher's
// ratio to it, and each launcher's time from process start to every step of
// its launch sequence.
//
// Usage: launch_bench [ROUNDS [NAME=COMMAND ...]]; each extra subject (a
// launcher copy in an app bundle, say the build before a change, with its
// arguments after spaces) is measured in the same rounds and compared with
// the same floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const double time_target = 1.10;
const double time_aim = 1.05;
const double rss_target = 1.05;

struct Run {
  double first_line_ms = 0;
  double ended_ms = 0; // the spawner saw the process end
  double peak_rss_mb = 0;
  std::vector<std::pair<std::string, double>> steps; // in launch order
};

int64_t monotonic_ns()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string read_all(int fd)
{
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Spawns argv under the spawner, with stdout and stderr on pipes and the
// spawner's report of the peak resident memory on a third. The launcher's
// step trace is asked for with the spawn time as its origin; the other
// programs ignore it.
Run run_once(std::vector<std::string> argv)
{
  Run run;
  int out[2], err[2], report[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(report) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read ends first: one of them may be descriptor 3.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addclose(&actions, report[0]);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  argv.insert(argv.begin(), LAUNCH_SPAWNER);
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(&a[0]);
  args.push_back(nullptr);

  int64_t start = monotonic_ns();
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++)
    if (std::string(*e).rfind("BREVANE_LAUNCH_TRACE=", 0) != 0)
      env_strings.push_back(*e);
  env_strings.push_back("BREVANE_LAUNCH_TRACE=" + std::to_string(start));
  std::vector<char *> envp;
  for (auto &s : env_strings)
    envp.push_back(&s[0]);
  envp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (rc == 0) {
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    run.first_line_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    read_all(out[0]);
    std::istringstream lines(read_all(err[0]));
    std::string peak = read_all(report[0]);
    run.ended_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    run.peak_rss_mb = std::atof(peak.c_str()) / 1024.0;
    int status;
    waitpid(pid, &status, 0);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, name;
      double ms;
      if (words >> tag >> name >> ms && tag == "launch-step")
        run.steps.emplace_back(name, ms);
    }
  }
  close(out[0]);
  close(err[0]);
  close(report[0]);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

double median(std::vector<double> v)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Subject {
  std::string name;
  std::vector<std::string> argv;
  bool launcher;
  std::vector<Run> runs;

  double first_line() const
  {
    std::vector<double> v;
    for (const Run &r : runs)
      v.push_back(r.first_line_ms);
    return median(v);
  }
  double ended() const
  {
    std::vector<double> v;
    for (const Run &r : runs)
      v.push_back(r.ended_ms);
    return median(v);
  }
  double rss() const
  {
    std::vector<double> v;
    for (const Run &r : runs)
      v.push_back(r.peak_rss_mb);
    return median(v);
  }
};

// The floor's three programs, by their place in the subject list.
struct Floor {
  const Subject &stock, &foundation, &bare;

  double first_line() const { return stock.first_line() + foundation.first_line() - bare.first_line(); }
  double rss() const { return stock.rss() + foundation.rss() - bare.rss(); }
  // The floor of one round, from the three runs of that round.
  double round_first_line(size_t i) const
  {
    return stock.runs[i].first_line_ms + foundation.runs[i].first_line_ms - bare.runs[i].first_line_ms;
  }
  double round_rss(size_t i) const
  {
    return stock.runs[i].peak_rss_mb + foundation.runs[i].peak_rss_mb - bare.runs[i].peak_rss_mb;
  }
};

const char *verdict(double ratio, double target)
{
  return ratio <= target ? "met" : "NOT met";
}

// The ratio of the medians, and the median of the rounds' own ratios (each
// round's runs are next to each other, so that one moves less with the
// machine's speed).
void print_ratios(const Subject &s, const Floor &floor)
{
  std::vector<double> time_rounds, rss_rounds;
  for (size_t i = 0; i < s.runs.size(); i++) {
    time_rounds.push_back(s.runs[i].first_line_ms / floor.round_first_line(i));
    rss_rounds.push_back(s.runs[i].peak_rss_mb / floor.round_rss(i));
  }
  double time_ratio = s.first_line() / floor.first_line();
  double rss_ratio = s.rss() / floor.rss();
  std::printf("  %-20s time %.3fx (rounds %.3fx; target <= %.2fx: %s, aim %.2fx: %s)   peak RSS %.3fx (rounds "
              "%.3fx; target <= %.2fx: %s)   above the floor %+.2f ms %+.1f MB\n",
              s.name.c_str(), time_ratio, median(time_rounds), time_target, verdict(time_ratio, time_target), time_aim,
              verdict(time_ratio, time_aim), rss_ratio, median(rss_rounds), rss_target, verdict(rss_ratio, rss_target),
              s.first_line() - floor.first_line(), s.rss() - floor.rss());
}

// Median time from process start to each step; the last line is the
// managed Main's first line, as the parent saw it.
void print_steps(const Subject &s)
{
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> times;
  for (const Run &r : s.runs)
    for (const auto &step : r.steps) {
      if (times.count(step.first) == 0)
        order.push_back(step.first);
      times[step.first].push_back(step.second);
    }
  std::printf("launch steps of %s (median ms from process start; +ms since the step before):\n", s.name.c_str());
  double before = 0;
  for (const std::string &name : order) {
    double t = median(times[name]);
    std::printf("  %-28s %8.2f  +%7.2f\n", name.c_str(), t, t - before);
    before = t;
  }
  double t = s.first_line();
  std::printf("  %-28s %8.2f  +%7.2f\n", "first-line-of-Main", t, t - before);
  std::printf("  %-28s %8.2f  +%7.2f\n", "process-ended", s.ended(), s.ended() - t);
}

} // namespace

int main(int argc, char **argv)
{
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  std::vector<Subject> subjects = {
      {"launcher-aot", {HELLO_BUNDLE "/HelloApp"}, true, {}},
      {"launcher-jit", {HELLO_JIT_BUNDLE "/HelloApp"}, true, {}},
      {"launcher-no-aot", {HELLO_NO_AOT_BUNDLE "/HelloApp"}, true, {}},
      {"launcher-release", {HELLO_RELEASE_BUNDLE "/HelloApp"}, true, {}},
      {"stock-mono", {MONO_EXE, HELLO_JIT_BUNDLE "/HelloApp.exe"}, false, {}},
      {"foundation-floor", {FOUNDATION_BASELINE}, false, {}},
      {"bare-process", {BARE_PROCESS}, false, {}},
  };
  for (int i = 2; i < argc; i++) {
    const char *equals = std::strchr(argv[i], '=');
    if (equals == nullptr) {
      std::fprintf(stderr, "usage: %s [ROUNDS [NAME=COMMAND ...]]\n", argv[0]);
      return 2;
    }
    std::vector<std::string> command;
    std::istringstream words(equals + 1);
    for (std::string word; words >> word;)
      command.push_back(word);
    subjects.push_back({std::string(argv[i], static_cast<size_t>(equals - argv[i])), command, true, {}});
  }
  for (Subject &s : subjects) // warm the page cache
    run_once(s.argv);
  // Every round runs each subject once; every other round in reverse order,
  // so that no subject always follows the same one.
  for (int i = 0; i < rounds; i++)
    for (size_t k = 0; k < subjects.size(); k++)
      subjects[i % 2 == 0 ? k : subjects.size() - 1 - k].runs.push_back(
          run_once(subjects[i % 2 == 0 ? k : subjects.size() - 1 - k].argv));

  std::printf("%d alternating rounds, medians:\n", rounds);
  for (const Subject &s : subjects)
    std::printf("  %-20s first line %7.2f ms   ended %7.2f ms   peak RSS %6.1f MB\n", s.name.c_str(), s.first_line(),
                s.ended(), s.rss());
  Floor floor{subjects[4], subjects[5], subjects[6]};
  std::printf("floor = stock-mono + foundation-floor - bare-process: first line %.2f ms, peak RSS %.1f MB\n",
              floor.first_line(), floor.rss());
  std::printf("launchers against the floor:\n");
  for (const Subject &s : subjects)
    if (s.launcher)
      print_ratios(s, floor);
  for (const Subject &s : subjects)
    if (s.launcher)
      print_steps(s);
  std::printf(
      "launcher-aot: the bundle with its AOT images (the default); launcher-jit: a JIT-only bundle, where Mono\n"
      " still takes the system's cached image of mscorlib, as the stock command does; launcher-no-aot: the same\n"
      " bundle with every AOT image refused; launcher-release: the AOT bundle under a set-up hook without the\n"
      " debug mode. No IDE is configured in these runs. foundation-floor: a pool, the main bundle, a detached\n"
      " NSThread and the default notification center in a program linked with Foundation and the Objective-C\n"
      " runtime alone; bare-process: a C program that prints one line.\n");
  return 0;
}
