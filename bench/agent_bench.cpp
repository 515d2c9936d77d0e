// Benchmarks of the agent's own work around the runner.
//
//  - scan: an inventory scan of 1,000 detectors that each run `exit 1`, against
//    1,000 plain posix_spawn + waitpid of `/bin/sh -eu -c 'exit 1'`. The scan
//    adds to each spawn the step's set-up, the output pipe and the result's
//    classification, and once per scan the reads and the write of
//    inventory.json. Target: the scan takes at most 1.2x the bare spawns. The
//    stored results already match, so nothing is uploaded (the upload is one
//    HTTPS request per scan, measured by control_bench).
//
// Both sides are timed kRounds times, alternating, and the fastest of each
// counts, so that a moment of load from other processes does not decide.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bare_spawn.h"
#include "bench/smoke.h"
#include "internal/agent/agent.h"
#include "internal/base/context.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessaron;

constexpr int kDetectors = 1000;
constexpr int kRounds = 3;

double gBareMs = 0, gScanMs = 0;
bool gFailed = false;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An agent whose inventory store holds a catalogue of kDetectors `exit 1`
// detectors and matching results, so that a scan has nothing to upload.
base::Result<agent::Agent> makeAgent(const std::string& dir) {
  TESSARON_ASSIGN_OR_RETURN(signing::Verifier verifier,
                            signing::LoadPublicKey(TESSARON_EXAMPLE_KEY));
  agent::Agent a{
      .config = {},
      .configPath = dir + "/config.json",
      .client = nullptr,
      .verifier = std::make_shared<const signing::Verifier>(std::move(verifier)),
      .store = storage::Store::New(dir + "/state.json"),
      .inventoryStore = inventory::Store::New(dir + "/inventory.json"),
      .runner = {},
      .logger = std::make_shared<const base::Logger>(STDERR_FILENO),
      .pollInterval = std::chrono::seconds(20),
      .updateChecker = nullptr,
      .updateInterval = std::chrono::seconds(300),
      .unrecordedEnd = std::nullopt,
  };
  model::DetectorCatalog catalog;
  catalog.SchemaVersion = 1;
  catalog.Version = "bench";
  std::vector<model::Detector> detectors;
  std::vector<model::InventoryItem> items;
  for (int i = 1; i <= kDetectors; ++i) {
    model::Detector d;
    d.SoftwareID = i;
    d.Shell = "sh";
    d.Script = "exit 1";
    detectors.push_back(std::move(d));
    model::InventoryItem item;
    item.SoftwareID = i;
    items.push_back(std::move(item));
  }
  catalog.Detectors = std::move(detectors);
  TESSARON_TRY(a.inventoryStore.SaveCatalog(std::move(catalog)));
  TESSARON_TRY(a.inventoryStore.CommitScan(items, model::Time::Now(), true));
  return a;
}

void BM_Scan1000ExitOne(benchmark::State& state) {
  char pattern[] = "/tmp/agent-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = pattern;
  auto made = makeAgent(dir);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  agent::Agent& a = *made;
  Clock::duration bare = Clock::duration::max(), scan = Clock::duration::max();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kDetectors; ++i)
        gFailed |= bench::spawnShellAndWait("-eu", "exit 1") != 1;
      const auto t1 = Clock::now();
      auto scanned = a.scanInventory(base::Context::Background());
      const auto t2 = Clock::now();
      if (!scanned) {
        std::fprintf(stderr, "scan failed: %s\n", scanned.error().message().c_str());
        gFailed = true;
      }
      bare = std::min(bare, t1 - t0);
      scan = std::min(scan, t2 - t1);
    }
  }
  std::filesystem::remove_all(dir);
  gBareMs = ms(bare);
  gScanMs = ms(scan);
  state.counters["bare_ms"] = gBareMs;
  state.counters["scan_ms"] = gScanMs;
  state.counters["ratio"] = gScanMs / gBareMs;
}
BENCHMARK(BM_Scan1000ExitOne)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gBareMs > 0 && gScanMs > 0) {
    const double ratio = gScanMs / gBareMs;
    std::printf(
        "%s: scan of 1000 `exit 1` detectors takes %.3fx the time of 1000 bare "
        "spawns (%.0f ms against %.0f ms, limit 1.2x)\n",
        tessaron::bench::Verdict(ratio <= 1.2), ratio, gScanMs, gBareMs);
  }
  if (gFailed) {
    std::fprintf(stderr, "agent_bench: a measured run failed\n");
    return 1;
  }
  return 0;
}
