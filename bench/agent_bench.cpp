// Benchmarks of the agent's own work around the runner.
//
//  - scan: an inventory scan of 1,000 detectors that each run `exit 1`, against
//    1,000 plain posix_spawn + waitpid of `/bin/sh -eu -c 'exit 1'`. The scan
//    adds to each spawn the step's set-up, the output pipe and the result's
//    classification, and once per scan the reads and the write of
//    inventory.json. Target: the scan takes at most 1.2x the bare spawns. The
//    stored results already match, so nothing is uploaded (the upload is one
//    HTTPS request per scan, measured by control_bench). The agent is assembled
//    in-process as its tests assemble it (tests/support).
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
#include "tests/support/agent_fakes.h"
#include "tests/support/agent_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tessaron;

constexpr int kDetectors = 1000;
constexpr int kRounds = 3;

double gBareMs = 0, gScanMs = 0;
bool gFailed = false;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An agent with the real runner, stores and clock, whose inventory store holds
// a catalogue of kDetectors `exit 1` detectors and matching results, so that a
// scan has nothing to upload (the control plane is a stand-in that is never
// called).
base::Result<agent::Agent> makeAgent(const std::string& dir, testsupport::Journal& journal) {
  TESSARON_ASSIGN_OR_RETURN(signing::Verifier verifier,
                            signing::LoadPublicKey(TESSARON_EXAMPLE_KEY));
  auto inventoryStore = agent::InventoryStateFile(inventory::Store::New(dir + "/inventory.json"));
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
  TESSARON_TRY(inventoryStore->SaveCatalog(std::move(catalog)));
  TESSARON_TRY(inventoryStore->CommitScan(items, model::Time::Now(), true));
  return agent::Agent(config::Config{},
                      std::make_shared<const signing::Verifier>(std::move(verifier)),
                      std::make_shared<const base::Logger>(STDERR_FILENO),
                      agent::Collaborators{
                          .client = std::make_unique<testsupport::FakeControlPlane>(journal),
                          .store = agent::JobStateFile(storage::Store::New(dir + "/state.json")),
                          .inventoryStore = std::move(inventoryStore),
                          .runner = agent::ShellRunner(),
                          .rebooter = std::make_unique<testsupport::FakeRebooter>(journal),
                          .updateChecker = std::make_unique<testsupport::FakeUpdateCheck>(journal),
                          .clock = base::SystemClock(),
                      });
}

void BM_Scan1000ExitOne(benchmark::State& state) {
  char pattern[] = "/tmp/agent-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = pattern;
  testsupport::Journal journal;
  auto made = makeAgent(dir, journal);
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
      auto scanned = agent::TestPeer::scanInventory(a, base::Context::Background());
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
