// Decoding speed of the largest detector catalogue a heartbeat answer can carry:
// 1,000 detectors, 3 MiB of JSON (its base64 form fills the 4 MiB answer).
// Target: at least 500 MB/s, repair of the text included.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/smoke.h"
#include "internal/model/records_json.h"

namespace {

using namespace tessaron::model;

constexpr double kTargetMBps = 500;

std::string makeCatalogue(size_t perScript) {
  DetectorCatalog cat;
  cat.SchemaVersion = 1;
  cat.VMID = "vm-0001";
  cat.Version = "catalogue-2026-12-15";
  cat.GeneratedAt = Time::Now();
  cat.Detectors.emplace();
  for (int i = 1; i <= 1000; ++i) {
    Detector d;
    d.SoftwareID = i;
    d.Slug = "software-" + std::to_string(i);
    d.Title = "Software number " + std::to_string(i) + " <x86-64> & friends";
    d.Shell = i % 2 ? "sh" : "bash";
    std::string script;
    while (script.size() < perScript) {
      script += "if command -v tool" + std::to_string(i) +
                " >/dev/null 2>&1; then\n\ttool --version | head -n1\n"
                "else\n\texit 1\nfi\n# d\xc3\xa9tecteur \"quoted\" \\ path\n";
    }
    script.resize(perScript);
    d.Script = script;
    d.TimeoutSeconds = 30;
    cat.Detectors->push_back(std::move(d));
  }
  return json::Encode(cat).value();
}

// The catalogue whose JSON text is closest to 3 MiB: escapes make the text
// longer than the scripts, so the script length is scaled once.
std::string makeCatalogue() {
  const double target = 3 << 20;
  const size_t guess = 3 * 1024;
  const std::string first = makeCatalogue(guess);
  return makeCatalogue(
      static_cast<size_t>(static_cast<double>(guess) * target / static_cast<double>(first.size())));
}

void BM_DecodeCatalogue(benchmark::State& state) {
  const std::string text = makeCatalogue();
  for (auto _ : state) {
    auto cat = json::Decode<DetectorCatalog>(text);
    if (!cat || cat->Detectors->size() != 1000) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(cat);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["size_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeCatalogue)->Unit(benchmark::kMillisecond);

void BM_EncodeCatalogue(benchmark::State& state) {
  auto cat = json::Decode<DetectorCatalog>(makeCatalogue()).value();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Encode(cat);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeCatalogue)->Unit(benchmark::kMillisecond);

// Reports the decoding rate against the target after the runs.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.benchmark_name() != "BM_DecodeCatalogue" || r.iterations == 0) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double mbps = it->second.value / 1e6;
      std::printf("%s: catalogue decoding at %.0f MB/s (target: at least %.0f MB/s)\n",
                  tessaron::bench::Verdict(mbps >= kTargetMBps), mbps, kTargetMBps);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
