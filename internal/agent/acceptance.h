// What the agent takes: the rules a job and a detector catalogue must pass,
// applied to the payload once its signature is good. The service applies
// them to every envelope it receives; tools/recordcheck applies them to a
// record before it is signed, so that an operator hears the agent's verdict
// before anything is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/agent/collaborators.h"
#include "internal/base/error.h"
#include "internal/model/records.h"
#include "internal/platform/platform.h"

namespace tessaron::agent {

// The largest verified payload of a detector catalogue (exactly this is accepted).
inline constexpr std::size_t kMaxCatalogPayloadBytes = 4 * 1024 * 1024;
// The most detectors one catalogue may hold (exactly this is accepted).
inline constexpr std::size_t kMaxCatalogDetectors = 1000;

// The machine a record is checked for: its vm_id and the platform and
// architecture names a recipe must admit (this build's, for the service).
struct Target {
  std::string vmID;
  std::string_view os = platform::kOS;
  std::string_view arch = platform::kArch;
};

// The entry of a list that a refusal concerns: list is "detectors" (of a
// recipe or a catalogue), "steps" or "verify" (of a recipe), and index the
// entry's position; list is empty when the refusal concerns the record as a
// whole.
struct Entry {
  std::string list;
  std::size_t index = 0;
};

// Decodes a job payload and checks it against every rule, the first failure
// ending the call. clock's wall time is read once, after the checks that need
// no clock. A resumed job (resuming) is not refused for having expired.
// Errors, in rule order: "parse signed job: <cause>", "unsupported job schema
// version <n>", "job id and nonce are required", "unsupported job kind
// <quoted>", "recipe id and recipe version are required", "job belongs to a
// different VM", "job validity window is invalid", "job was issued too far in
// the future", "job has expired", "recipe does not support <os>", "recipe does
// not support architecture <arch>", "recipe contains no installation steps",
// "recipe contains too many steps", "recipe contains an invalid detector",
// "invalid detector for software <id>: <refusal>", "invalid installation step
// <n> (<id>): <refusal>", "invalid verification step <n> (<id>): <refusal>"
// (the refusal of executor::ValidateStep; " (<id>)" only with an id). For the
// last four, refused (when given) is set to the detector's or step's entry.
[[nodiscard]] base::Result<model::Job> CheckJob(std::string_view payload, const Target& target,
                                                const Clock& clock, bool resuming,
                                                Entry* refused = nullptr);

// Decodes a detector catalogue payload and checks it against every rule, the
// first failure ending the call. Errors, in rule order: "detector catalog
// exceeds size limit" (over kMaxCatalogPayloadBytes), "parse signed detector
// catalog: <cause>", "detector catalog identity or schema is invalid" (schema
// not 1, another machine's vm_id, empty version), "detector catalog contains
// too many entries" (over kMaxCatalogDetectors); per detector in order:
// "detector catalog contains an invalid or duplicate entry" (id not positive
// or seen before, blank script), then "invalid detector for software <id>:
// <refusal>" (a rule of every step that the detector, as DetectorStep makes
// it, breaks), with refused (when given) set to that detector's entry.
[[nodiscard]] base::Result<model::DetectorCatalog> CheckDetectorCatalog(std::string_view payload,
                                                                        std::string_view vmID,
                                                                        Entry* refused = nullptr);

// The step that runs a catalogue's detector: its script under its shell, with
// its time limit, no environment of its own, in the agent's working directory.
[[nodiscard]] model::Step DetectorStep(const model::Detector& detector);

}  // namespace tessaron::agent
