#include "internal/agent/acceptance.h"

#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agent/agent_internal.h"
#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"
#include "internal/executor/step_rules.h"
#include "internal/model/records_json.h"

namespace tessaron::agent {
namespace {

constexpr int64_t kJobSchemaVersion = 1;
constexpr std::string_view kJobKind = "recipe";
// How far in the future an issue time may lie (clocks of the control plane and
// this machine differ a little).
constexpr std::chrono::minutes kIssueTolerance{5};
constexpr std::size_t kMaxRecipeSteps = 100;
constexpr int64_t kCatalogSchemaVersion = 1;

bool supports(const model::List<std::string>& names, std::string_view name) {
  return platform::Supports(model::Items(names), name);
}

void mark(Entry* refused, std::string_view list, std::size_t index) {
  if (refused != nullptr) *refused = Entry{std::string(list), index};
}

// The recipe rules that follow the envelope's identity and time checks.
base::Status checkRecipe(const model::Recipe& recipe, const Target& target, Entry* refused) {
  if (!supports(recipe.Platforms, target.os)) {
    return base::Fail("recipe does not support " + std::string(target.os));
  }
  if (!supports(recipe.Architectures, target.arch)) {
    return base::Fail("recipe does not support architecture " + std::string(target.arch));
  }
  const std::vector<model::Step>& detectors = model::Items(recipe.Detectors);
  if (model::Items(recipe.Steps).empty())
    return base::Fail("recipe contains no installation steps");
  if (model::Items(recipe.Steps).size() > kMaxRecipeSteps ||
      model::Items(recipe.Verify).size() > kMaxRecipeSteps || detectors.size() > kMaxRecipeSteps) {
    return base::Fail("recipe contains too many steps");
  }
  for (std::size_t i = 0; i < detectors.size(); ++i) {
    auto valid = checkDetector(detectors[i], "recipe contains an invalid detector");
    if (!valid) {
      mark(refused, "detectors", i);
      return valid;
    }
  }
  // Every step must be one the runner would start: a step it would refuse
  // fails the job only after the steps before it changed the machine.
  for (const auto& [steps, list, phase] : {std::tuple{&recipe.Steps, "steps", "installation"},
                                           std::tuple{&recipe.Verify, "verify", "verification"}}) {
    const std::vector<model::Step>& entries = model::Items(*steps);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const model::Step& step = entries[i];
      if (auto valid = executor::ValidateStep(step); !valid) {
        mark(refused, list, i);
        const std::string named = step.ID.empty() ? "" : " (" + step.ID + ")";
        return base::Fail(base::Error::Wrap(
            std::string("invalid ") + phase + " step " + std::to_string(i + 1) + named,
            valid.error()));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<model::Job> CheckJob(std::string_view payload, const Target& target,
                                  const Clock& clock, bool resuming, Entry* refused) {
  auto decoded = model::json::Decode<model::Job>(payload);
  if (!decoded) return base::Fail(base::Error::Wrap("parse signed job", decoded.error()));
  model::Job& job = *decoded;
  if (job.SchemaVersion != kJobSchemaVersion) {
    return base::Fail("unsupported job schema version " + std::to_string(job.SchemaVersion));
  }
  if (job.ID.empty() || job.Nonce.empty()) return base::Fail("job id and nonce are required");
  if (job.Kind != kJobKind) return base::Fail("unsupported job kind " + base::Quote(job.Kind));
  if (!job.Recipe || job.Recipe->ID.empty() || job.Recipe->Version.empty()) {
    return base::Fail("recipe id and recipe version are required");
  }
  if (job.VMID != target.vmID) return base::Fail("job belongs to a different VM");
  if (job.IssuedAt.IsZero() || job.ExpiresAt.IsZero() || job.ExpiresAt <= job.IssuedAt) {
    return base::Fail("job validity window is invalid");
  }
  // Read once, after the checks that need no clock.
  const model::Time now = wallTime(clock);
  if (job.IssuedAt > now.Add(kIssueTolerance)) {
    return base::Fail("job was issued too far in the future");
  }
  if (!resuming && now > job.ExpiresAt) return base::Fail("job has expired");
  TESSARON_TRY(checkRecipe(*job.Recipe, target, refused));
  return std::move(job);
}

base::Result<model::DetectorCatalog> CheckDetectorCatalog(std::string_view payload,
                                                          std::string_view vmID, Entry* refused) {
  if (payload.size() > kMaxCatalogPayloadBytes) {
    return base::Fail("detector catalog exceeds size limit");
  }
  auto catalog = model::json::Decode<model::DetectorCatalog>(payload);
  if (!catalog) {
    return base::Fail(base::Error::Wrap("parse signed detector catalog", catalog.error()));
  }
  if (catalog->SchemaVersion != kCatalogSchemaVersion || catalog->VMID != vmID ||
      catalog->Version.empty()) {
    return base::Fail("detector catalog identity or schema is invalid");
  }
  const std::vector<model::Detector>& detectors = model::Items(catalog->Detectors);
  const std::size_t count = detectors.size();
  if (count > kMaxCatalogDetectors) return base::Fail("detector catalog contains too many entries");
  constexpr std::string_view kInvalidEntry =
      "detector catalog contains an invalid or duplicate entry";
  std::set<int64_t> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const model::Detector& d = detectors[i];
    base::Status valid = base::Fail(std::string(kInvalidEntry));
    if (seen.insert(d.SoftwareID).second) valid = checkDetector(DetectorStep(d), kInvalidEntry);
    if (!valid) {
      mark(refused, "detectors", i);
      return std::unexpected(std::move(valid).error());
    }
  }
  return std::move(*catalog);
}

model::Step DetectorStep(const model::Detector& detector) {
  model::Step step;
  step.ID = "inventory-" + std::to_string(detector.SoftwareID);
  step.SoftwareID = detector.SoftwareID;
  step.Title = detector.Title;
  step.Shell = detector.Shell;
  step.Script = detector.Script;
  step.TimeoutSeconds = detector.TimeoutSeconds;
  return step;
}

}  // namespace tessaron::agent
