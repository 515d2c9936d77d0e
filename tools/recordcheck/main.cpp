// recordcheck: the agent's verdict on a job or a detector catalogue.
//
//   recordcheck [--architecture ARCH] job|catalog VM_ID < record
//
// Reads the record's JSON text (the payload as it would be signed) from
// standard input and applies what the agent applies: the acceptance rules of
// a job or a catalogue on a machine with vm_id VM_ID (and, for a job, the
// architecture ARCH, this build's by default), which include the runner's
// checks of every step and detector. Prints "accepted" and exits 0, or prints
//
//   refused: <the agent's message>
//   entry: <the list and index of the entry, with the values checked>
//
// (the second line only when the refusal concerns one entry) and exits 1.
// Wrong usage exits 2.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/acceptance.h"
#include "internal/base/text.h"
#include "internal/model/records_json.h"

namespace {

using namespace tessaron;

struct Refusal {
  std::string message;
  std::string entry;  // empty when it concerns the record as a whole
};

int usage() {
  std::fprintf(stderr, "usage: recordcheck [--architecture ARCH] job|catalog VM_ID < record\n");
  return 2;
}

// "<list>[<index>] (<the values the checks look at>)"; a catalogue's detector
// has no id of its own (the agent names its step after the software id).
std::string describe(std::string_view list, std::size_t index, const model::Step& step) {
  std::string text = std::string(list) + "[" + std::to_string(index) + "] (";
  if (!step.ID.empty() && list != "detectors") text += "id " + base::Quote(step.ID) + ", ";
  if (step.SoftwareID != 0) text += "software_id " + std::to_string(step.SoftwareID) + ", ";
  text += "shell " + base::Quote(step.Shell);
  if (step.TimeoutSeconds != 0) text += ", timeout_seconds " + std::to_string(step.TimeoutSeconds);
  return text + ")";
}

// The entry of job's recipe that entry names; null when the job has no such entry.
const model::Step* recipeEntry(const model::Job& job, const agent::Entry& entry) {
  static const model::Recipe kNone;
  const model::Recipe& recipe = job.Recipe ? *job.Recipe : kNone;
  const std::vector<model::Step>& list = model::Items(entry.list == "detectors" ? recipe.Detectors
                                                      : entry.list == "steps"   ? recipe.Steps
                                                                                : recipe.Verify);
  return entry.index < list.size() ? &list[entry.index] : nullptr;
}

std::optional<Refusal> checkJob(const std::string& payload, const agent::Target& target) {
  agent::Entry entry;
  auto clock = base::SystemClock();
  auto job = agent::CheckJob(payload, target, *clock, false, &entry);
  if (job) return std::nullopt;
  std::string where;
  // Decoded once more for the entry: the rules passed the decoding.
  auto decoded = model::json::Decode<model::Job>(payload);
  const model::Step* step = decoded && !entry.list.empty() ? recipeEntry(*decoded, entry) : nullptr;
  if (step != nullptr) where = describe("recipe." + entry.list, entry.index, *step);
  return Refusal{job.error().message(), where};
}

std::optional<Refusal> checkCatalog(const std::string& payload, const std::string& vmID) {
  agent::Entry entry;
  auto catalog = agent::CheckDetectorCatalog(payload, vmID, &entry);
  if (catalog) return std::nullopt;
  std::string where;
  auto decoded = model::json::Decode<model::DetectorCatalog>(payload);
  if (decoded && !entry.list.empty()) {
    const std::vector<model::Detector>& detectors = model::Items(decoded->Detectors);
    if (entry.index < detectors.size()) {
      where = describe("detectors", entry.index, agent::DetectorStep(detectors[entry.index]));
    }
  }
  return Refusal{catalog.error().message(), where};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  agent::Target target;
  std::string architecture(target.arch);
  if (args.size() >= 2 && args[0] == "--architecture") {
    architecture = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2 || (args[0] != "job" && args[0] != "catalog")) return usage();
  target.vmID = args[1];
  target.arch = architecture;
  std::string payload;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
    payload.append(chunk, n);
  if (std::ferror(stdin)) {
    std::fprintf(stderr, "recordcheck: cannot read standard input\n");
    return 2;
  }
  const auto refusal =
      args[0] == "job" ? checkJob(payload, target) : checkCatalog(payload, target.vmID);
  if (!refusal) {
    std::printf("accepted\n");
    return 0;
  }
  std::printf("refused: %s\n", base::EscapeControls(refusal->message).c_str());
  if (!refusal->entry.empty()) {
    std::printf("entry: %s\n", base::EscapeControls(refusal->entry).c_str());
  }
  return 1;
}
