// The smoke run of the benchmarks: scripts/test runs each one once, on
// whatever machine runs the tests, so that what it does (the measured work and
// the checks on its results) still works. Figures taken there are noise and
// judge nothing; scripts/bench, on a quiet machine, is the measured run.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tessaron::bench {

// True when TESSARON_BENCH_SMOKE is "1" (set by `scripts/bench --smoke`).
inline bool SmokeRun() {
  const char* value = std::getenv("TESSARON_BENCH_SMOKE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The word that starts a target's line: "TARGET MET" or "TARGET MISSED", and in
// a smoke run "TARGET NOT JUDGED (smoke run)" whatever was measured.
inline const char* Verdict(bool met) {
  if (SmokeRun()) return "TARGET NOT JUDGED (smoke run)";
  return met ? "TARGET MET" : "TARGET MISSED";
}

// How many times a benchmark that keeps its fastest run is repeated: once in a
// smoke run.
inline int Repetitions(int measured) { return SmokeRun() ? 1 : measured; }

}  // namespace tessaron::bench
