// The first native messages to a generated class's methods, with the
// catching shims the registrar made (the bundle as built) against the same
// bundle without them, whose methods get shims built at run time (the
// baseline of the same run), ahead-of-time compiled and JIT-only. Runs whole
// processes in alternating rounds (every other round in reverse order) and
// prints each message's median time in microseconds and the ratio.
//
// Usage: first_call_bench [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test-support.h"

namespace {

struct Subject {
  std::string name;
  std::string bundle;
  std::map<std::string, std::vector<double>> times; // by message
  std::vector<std::string> order;                   // of the messages, as printed
};

void run_once(Subject &subject)
{
  testsupport::ProcessResult r = testsupport::run_process({subject.bundle + "/FirstCallBench"});
  if (r.exit_code != 0) {
    fprintf(stderr, "%s failed (%d):\n%s%s", subject.name.c_str(), r.exit_code, r.out.c_str(), r.err.c_str());
    exit(1);
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.rfind('=');
    if (at == std::string::npos)
      continue;
    std::string message = line.substr(0, at);
    if (subject.times.find(message) == subject.times.end())
      subject.order.push_back(message);
    subject.times[message].push_back(atof(line.c_str() + at + 1));
  }
}

double median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  int rounds = argc > 1 ? atoi(argv[1]) : 21;
  testsupport::TempDir dir;
  std::vector<Subject> subjects;
  for (const char *bundle : {FIRST_CALL_BUNDLE, FIRST_CALL_JIT_BUNDLE}) {
    bool aot = bundle == std::string(FIRST_CALL_BUNDLE);
    std::string copy = dir.path() + (aot ? "/aot" : "/jit") + "/FirstCallBench.app";
    std::string command = "mkdir -p '" + copy + "' && cp -R '" + bundle + "'/. '" + copy + "' && rm -f '" + copy +
                          "'/Brevane.iOS.Shims.*";
    if (std::system(command.c_str()) != 0) {
      fprintf(stderr, "could not copy %s\n", bundle);
      return 1;
    }
    subjects.push_back({aot ? "AOT, registrar's shims" : "JIT, registrar's shims", bundle, {}, {}});
    subjects.push_back({aot ? "AOT, run-time shims" : "JIT, run-time shims", copy, {}, {}});
  }
  for (int round = 0; round < rounds; round++) {
    for (size_t i = 0; i < subjects.size(); i++)
      run_once(subjects[round % 2 == 0 ? i : subjects.size() - 1 - i]);
  }
  printf("median of %d rounds, microseconds\n", rounds);
  for (size_t i = 0; i + 1 < subjects.size(); i += 2) {
    Subject &prebuilt = subjects[i], &baseline = subjects[i + 1];
    printf("%s against %s:\n", prebuilt.name.c_str(), baseline.name.c_str());
    for (const std::string &message : prebuilt.order) {
      double a = median(prebuilt.times[message]), b = median(baseline.times[message]);
      printf("  %-40s %9.1f / %9.1f = %.3f\n", message.c_str(), a, b, b > 0 ? a / b : 0);
    }
  }
  return 0;
}
