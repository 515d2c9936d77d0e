// A console reporter that also keeps the measured times, for the benchmarks
// that compare two of their runs against a target after the report.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tessaron::bench {

// Prints the usual console report and keeps, by benchmark name, the
// per-iteration real and CPU time of every iteration run that did not fail, in
// the run's time unit.
class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      real[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> real, cpu;
};

}  // namespace tessaron::bench
