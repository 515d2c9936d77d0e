// A console reporter that also keeps the measured times, for the benchmarks
// that compare two of their runs against a target after the report.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tessaron::bench {

// The statistic that RunTimesReporter takes from a benchmark run several times
// (Repetitions(n)->ComputeStatistics("min", Fastest)): the fastest repetition,
// taken for real and CPU time separately.
inline double Fastest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// Prints the usual console report and keeps, by benchmark name, the
// per-iteration real and CPU time of every run that did not fail, in the run's
// time unit: the iteration run's own, or for a benchmark that computes the
// "min" statistic over its repetitions, that statistic.
class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "min") continue;
      real[r.run_name.function_name] = r.GetAdjustedRealTime();
      cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> real, cpu;
};

}  // namespace tessaron::bench
