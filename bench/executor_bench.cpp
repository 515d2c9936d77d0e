// Step runner costs against the bare minimum the kernel needs for the same work:
//  - spawn: 500 steps running `true` versus 500 plain posix_spawn + waitpid of
//    "/bin/sh -eu -c true" (target: at most 1.2x);
//  - drain: a step printing 256 MiB. The agent's own CPU time for the step
//    (target: at most 64 ms, 0.25 ms per MiB), its wall time versus the same
//    command writing to /dev/null (target: at most 2.0x), and the growth of
//    peak RSS while the step runs (target: under 2 MiB);
//  - cancel: time from Cancel() on the caller's context to Run returning
//    (target: within 50 ms).
// Each measurement runs a fixed amount of work once; the targets are printed
// after the Google Benchmark table.
//
// The drain targets weigh CPU over speed on purpose. The step is bound by the
// copy through the pipe: past the 1 MiB that are kept, the output is spliced
// to the null device, so the agent copies nothing, and what it pays is one
// wake-up per look at the pipe. Looking after short pauses lets the pipe
// gather large batches; looking again at once while the writer floods keeps
// the pipe nearly empty and the wall time a little lower, at several times the
// CPU. That CPU is taken from the work the machine is there for, so the agent
// pauses, and the wall-time target is set where pausing lands.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bare_spawn.h"
#include "bench/smoke.h"
#include "internal/base/context.h"
#include "internal/executor/runner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaron::base::Context;
using tessaron::executor::Ending;
using tessaron::executor::Runner;

constexpr int kSpawns = 500;
constexpr int kBatches = 5;  // the two sides alternate in batches to share machine noise
const std::string kDrainCommand = "head -c 268435456 /dev/zero";
constexpr double kDrainMiB = 256;
// Each side is timed this many times and the fastest run counts, so that a
// moment of load from other processes does not decide the ratio; the same
// holds for the agent's CPU time.
constexpr int kDrainRounds = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

tessaron::model::Step step(std::string script) {
  tessaron::model::Step s;
  s.ID = "bench";
  s.Shell = "sh";
  s.Script = std::move(script);
  return s;
}

bool runStep(const Runner& runner, const std::string& script) {
  auto [result, st] = runner.Run(Context::Background(), step(script));
  return st.has_value();
}

// Peak resident set size in KiB (VmHWM), and a reset of it to the current RSS.
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
bool resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// CPU time of this process (every thread of the agent, none of its children),
// in milliseconds.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double gSpawnRatio = 0, gDrainRatio = 0, gDrainCpuMs = -1, gCancelMaxMs = 0;
long gRssGrowthKiB = -1;
bool gFailed = false;

void BM_SpawnOverhead(benchmark::State& state) {
  Runner runner;
  Clock::duration bare{}, stepped{};
  for (auto _ : state) {
    for (int b = 0; b < kBatches; ++b) {
      auto t0 = Clock::now();
      for (int i = 0; i < kSpawns / kBatches; ++i)
        gFailed |= tessaron::bench::spawnShellAndWait("-eu", "true") != 0;
      auto t1 = Clock::now();
      for (int i = 0; i < kSpawns / kBatches; ++i) gFailed |= !runStep(runner, "true");
      auto t2 = Clock::now();
      bare += t1 - t0;
      stepped += t2 - t1;
    }
  }
  gSpawnRatio = seconds(stepped) / seconds(bare);
  state.counters["bare_ms_per_500"] = seconds(bare) * 1000;
  state.counters["runner_ms_per_500"] = seconds(stepped) * 1000;
  state.counters["ratio"] = gSpawnRatio;
}
BENCHMARK(BM_SpawnOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Drain256MiB(benchmark::State& state) {
  Runner runner;
  Clock::duration bare = Clock::duration::max(), stepped = Clock::duration::max();
  double cpuMin = -1, cpuMax = 0;  // the agent's own CPU time per step run
  long growth = 0;
  for (auto _ : state) {
    for (int round = 0; round < kDrainRounds; ++round) {
      auto t0 = Clock::now();
      gFailed |= tessaron::bench::spawnShellAndWait("-c", kDrainCommand + " > /dev/null") != 0;
      auto t1 = Clock::now();
      bool reset = resetPeakRss();
      long before = peakRssKiB();
      const double cpu0 = processCpuMs();
      auto [result, st] = runner.Run(Context::Background(), step(kDrainCommand));
      auto t2 = Clock::now();
      const double cpu = processCpuMs() - cpu0;
      long after = peakRssKiB();
      gFailed |= !st.has_value() || !reset || before < 0;
      // The result itself (1 MiB of kept output) is part of what the step costs.
      growth = std::max(growth, after - before);
      bare = std::min(bare, t1 - t0);
      cpuMin = cpuMin < 0 ? cpu : std::min(cpuMin, cpu);
      cpuMax = std::max(cpuMax, cpu);
      stepped = std::min(stepped, t2 - t1);
    }
  }
  gDrainRatio = seconds(stepped) / seconds(bare);
  gRssGrowthKiB = growth;
  gDrainCpuMs = cpuMin;
  state.counters["bare_ms"] = seconds(bare) * 1000;
  state.counters["runner_ms"] = seconds(stepped) * 1000;
  state.counters["agent_cpu_ms"] = cpuMin;
  state.counters["agent_cpu_ms_max"] = cpuMax;
  state.counters["ratio"] = gDrainRatio;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_Drain256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CancelLatency(benchmark::State& state) {
  Runner runner;
  double worst = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      auto ctx = Context::WithCancel(Context::Background());
      if (!ctx) {
        gFailed = true;
        return;
      }
      Clock::time_point cancelledAt;
      std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancelledAt = Clock::now();
        ctx->Cancel();
      });
      auto [result, st] = runner.Run(*ctx, step("exec sleep 60"));
      auto returned = Clock::now();
      canceller.join();
      gFailed |= result.Ended != Ending::kInterrupted;
      worst = std::max(worst,
                       std::chrono::duration<double, std::milli>(returned - cancelledAt).count());
    }
  }
  gCancelMaxMs = worst;
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_CancelLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void target(bool met, const char* what) {
  std::printf("%s: %s\n", tessaron::bench::Verdict(met), what);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  char line[160];
  if (gSpawnRatio > 0) {
    std::snprintf(line, sizeof line,
                  "500 steps of `true` take %.3fx the time of bare spawn+wait (limit 1.2x)",
                  gSpawnRatio);
    target(gSpawnRatio <= 1.2, line);
  }
  if (gDrainCpuMs >= 0) {
    std::snprintf(line, sizeof line,
                  "256 MiB step took %.1f ms of agent CPU, %.3f ms per MiB (limit 64 ms, 0.25 ms "
                  "per MiB)",
                  gDrainCpuMs, gDrainCpuMs / kDrainMiB);
    target(gDrainCpuMs <= 0.25 * kDrainMiB, line);
  }
  if (gDrainRatio > 0) {
    std::snprintf(line, sizeof line,
                  "256 MiB step takes %.3fx the time of the command alone (limit 2.0x)",
                  gDrainRatio);
    target(gDrainRatio <= 2.0, line);
    std::snprintf(line, sizeof line,
                  "peak RSS grew by %ld KiB during the 256 MiB step (limit < 2048 KiB)",
                  gRssGrowthKiB);
    target(gRssGrowthKiB >= 0 && gRssGrowthKiB < 2048, line);
  }
  if (gCancelMaxMs > 0) {
    std::snprintf(line, sizeof line,
                  "cancelled step returned within %.2f ms (worst of 5, limit 50 ms)", gCancelMaxMs);
    target(gCancelMaxMs <= 50, line);
  }
  if (gFailed) {
    std::fprintf(stderr, "executor_bench: a measured run failed\n");
    return 1;
  }
  return 0;
}
