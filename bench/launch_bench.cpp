// Start-up: the launcher on an app bundle (with AOT images, and JIT-only)
// against the stock mono command on the same assembly, measured in
// alternating rounds of one run. Prints, as medians: the time from process
// start to the first line the managed Main prints, the peak resident memory,
// their ratios to the stock command, and the time from process start to
// each step of the launch sequence.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Run {
  double first_line_ms = 0;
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

// Spawns argv with stdout and stderr on pipes. The launcher's step trace is
// asked for with the spawn time as its origin; the stock command ignores it.
Run run_once(std::vector<std::string> argv)
{
  Run run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
    return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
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
  if (rc == 0) {
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    run.first_line_ms = static_cast<double>(monotonic_ns() - start) / 1e6;
    read_all(out[0]);
    std::istringstream lines(read_all(err[0]));
    struct rusage usage;
    int status;
    wait4(pid, &status, 0, &usage);
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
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
  const char *name;
  std::vector<std::string> argv;
  std::vector<Run> runs;

  double first_line() const
  {
    std::vector<double> v;
    for (const Run &r : runs)
      v.push_back(r.first_line_ms);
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

void print_ratio(const char *what, const Subject &candidate, const Subject &baseline, double a, double b, double target)
{
  double ratio = b == 0 ? 0 : a / b;
  std::printf("ratio %s %s / %s = %.3f (target <= %.2f: %s)\n", what, candidate.name, baseline.name, ratio, target,
              ratio <= target ? "met" : "NOT met");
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
  std::printf("launch steps of %s (median ms from process start; +ms since the step before):\n", s.name);
  double before = 0;
  for (const std::string &name : order) {
    double t = median(times[name]);
    std::printf("  %-28s %8.2f  +%7.2f\n", name.c_str(), t, t - before);
    before = t;
  }
  double t = s.first_line();
  std::printf("  %-28s %8.2f  +%7.2f\n", "first-line-of-Main", t, t - before);
}

} // namespace

int main(int argc, char **argv)
{
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  // The IDE wait of a debug build is not part of these figures: no IDE is
  // configured for these runs, so the start-up wait ends as soon as the
  // debug configuration has found nothing to connect to.
  std::printf("IDE wait of the debug build: none configured in these runs (the wait ends when the configuration "
              "finds no IDE)\n");
  std::vector<Subject> subjects = {
      {"launcher-aot", {HELLO_BUNDLE "/HelloApp"}, {}},
      {"launcher-jit", {HELLO_JIT_BUNDLE "/HelloApp"}, {}},
      {"launcher-no-aot", {HELLO_NO_AOT_BUNDLE "/HelloApp"}, {}},
      {"launcher-release", {HELLO_RELEASE_BUNDLE "/HelloApp"}, {}},
      {"stock-mono", {MONO_EXE, HELLO_JIT_BUNDLE "/HelloApp.exe"}, {}},
      {"foundation-baseline", {FOUNDATION_BASELINE}, {}},
      {"empty-process", {"/bin/echo", "ready"}, {}},
  };
  for (Subject &s : subjects) // warm the page cache
    run_once(s.argv);
  for (int i = 0; i < rounds; i++)
    for (Subject &s : subjects)
      s.runs.push_back(run_once(s.argv));

  std::printf("%d alternating rounds, medians:\n", rounds);
  for (const Subject &s : subjects)
    std::printf("  %-20s first line %7.2f ms   peak RSS %6.1f MB\n", s.name, s.first_line(), s.rss());
  const Subject &stock = subjects[4], &platform = subjects[5];
  for (size_t i = 0; i < 4; i++)
    print_ratio("first-line", subjects[i], stock, subjects[i].first_line(), stock.first_line(), 1.5);
  for (size_t i = 0; i < 4; i++)
    print_ratio("peak-rss", subjects[i], stock, subjects[i].rss(), stock.rss(), 1.5);
  const Subject &aot = subjects[0];
  std::printf("launcher-aot beyond foundation-baseline: first line +%.2f ms, peak RSS +%.1f MB (stock-mono: %.2f ms, "
              "%.1f MB in all)\n",
              aot.first_line() - platform.first_line(), aot.rss() - platform.rss(), stock.first_line(), stock.rss());
  // What the launcher cannot avoid: the stock command's own work plus the
  // platform libraries' load, which only the launcher pays (the baseline
  // less a bare process start, which both pay already).
  const Subject &bare = subjects[6];
  double floor_ms = stock.first_line() + platform.first_line() - bare.first_line();
  double floor_mb = stock.rss() + platform.rss() - bare.rss();
  std::printf("platform floor (stock-mono + foundation-baseline - empty-process): first line %.2f ms (ratio %.3f), "
              "peak RSS %.1f MB (ratio %.3f)\n",
              floor_ms, floor_ms / stock.first_line(), floor_mb, floor_mb / stock.rss());
  std::printf("launcher-aot above the platform floor: first line +%.2f ms, peak RSS %+.1f MB\n",
              aot.first_line() - floor_ms, aot.rss() - floor_mb);
  for (size_t i = 0; i < 4; i++)
    print_steps(subjects[i]);
  std::printf(
      "launcher-aot: the bundle with its AOT images (the default); launcher-jit: a JIT-only bundle, where Mono\n"
      " still takes the system's cached image of mscorlib, as the stock command does; launcher-no-aot: the same\n"
      " bundle with every AOT image refused; launcher-release: the AOT bundle under a set-up hook without the\n"
      " debug mode, which does not wait for the debug configuration. foundation-baseline is an empty program\n"
      " linked like the launcher: the platform libraries' own load cost, which the launcher pays before main and\n"
      " the stock command does not; empty-process is a bare process start, which every subject pays.\n");
  return 0;
}
