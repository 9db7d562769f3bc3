// Runs the registered benchmarks and prints, after the usual table, each
// candidate's time as a ratio of its baseline measured in the same run.
#ifndef BREVANE_BENCH_RATIO_H
#define BREVANE_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Ratio {
  std::string candidate;
  std::string baseline;
  double target; // the goal the ratio should stay within
  bool higher_is_better = false;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// `times`, when given, receives every run's time by name, in the run's own
// display unit, for figures beyond the ratios.
inline int run_and_print_ratios(int argc, char **argv, const std::vector<Ratio> &ratios,
                                std::map<std::string, double> *times = nullptr)
{
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Ratio &r : ratios) {
    auto c = reporter.times.find(r.candidate), b = reporter.times.find(r.baseline);
    if (c == reporter.times.end() || b == reporter.times.end() || b->second == 0)
      continue;
    double ratio = c->second / b->second;
    bool met = r.higher_is_better ? ratio >= r.target : ratio <= r.target;
    std::printf("ratio %s / %s = %.3f (target %s %.2f: %s)\n", r.candidate.c_str(), r.baseline.c_str(), ratio,
                r.higher_is_better ? ">=" : "<=", r.target, met ? "met" : "NOT met");
  }
  if (times != nullptr)
    *times = reporter.times;
  benchmark::Shutdown();
  return 0;
}

} // namespace bench

#endif
