#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"
#include "internal/executor/step_rules.h"
#include "internal/model/records_json.h"
#include "internal/platform/platform.h"

namespace tessaron::agent {
namespace {

constexpr int64_t kJobSchemaVersion = 1;
constexpr std::string_view kJobKind = "recipe";
// How far in the future an issue time may lie (clocks of the control plane and
// this machine differ a little).
constexpr std::chrono::minutes kIssueTolerance{5};
constexpr std::size_t kMaxRecipeSteps = 100;

std::size_t sizeOf(const model::List<model::Step>& steps) { return steps ? steps->size() : 0; }

bool supports(const model::List<std::string>& names, std::string_view name) {
  return platform::Supports(names ? *names : std::vector<std::string>{}, name);
}

// The recipe rules that follow the envelope's identity and time checks.
base::Status checkRecipe(const model::Recipe& recipe) {
  if (!supports(recipe.Platforms, platform::kOS)) {
    return base::Fail("recipe does not support " + std::string(platform::kOS));
  }
  if (!supports(recipe.Architectures, platform::kArch)) {
    return base::Fail("recipe does not support architecture " + std::string(platform::kArch));
  }
  if (sizeOf(recipe.Steps) == 0) return base::Fail("recipe contains no installation steps");
  if (sizeOf(recipe.Steps) > kMaxRecipeSteps || sizeOf(recipe.Verify) > kMaxRecipeSteps ||
      sizeOf(recipe.Detectors) > kMaxRecipeSteps) {
    return base::Fail("recipe contains too many steps");
  }
  if (recipe.Detectors) {
    for (const model::Step& d : *recipe.Detectors) {
      TESSARON_TRY(checkDetector(d, "recipe contains an invalid detector"));
    }
  }
  // Every step must be one the runner would start: a step it would refuse
  // fails the job only after the steps before it changed the machine.
  for (const auto& [steps, phase] :
       {std::pair{&recipe.Steps, "installation"}, std::pair{&recipe.Verify, "verification"}}) {
    for (std::size_t i = 0; i < sizeOf(*steps); ++i) {
      const model::Step& step = (**steps)[i];
      if (auto valid = executor::ValidateStep(step); !valid) {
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

// The reader's building blocks: a job refused for its content is read once
// more for its id alone.
namespace jsonDetail = model::json::detail;

std::string Agent::jobIDOf(const model::SignedEnvelope& envelope) const {
  auto payload =
      verifier->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature);
  if (!payload) return {};
  // Only the id is looked for: the rest may be what the job was refused for.
  std::string id;
  auto member = [&](std::string_view key, jsonDetail::Value& value, jsonDetail::DecodeFailure& f) {
    if (key != "id") return true;
    if (!jsonDetail::decodeValue(value, id, f)) id.clear();
    return false;
  };
  auto fill = [&](jsonDetail::Value& v, jsonDetail::DecodeFailure& f) {
    return jsonDetail::readObject(
        v, [&](std::string_view key, jsonDetail::Value& value) { return member(key, value, f); },
        f);
  };
  (void)jsonDetail::decodeText(*payload, fill);
  return id;
}

base::Result<model::Job> Agent::parseAndValidate(const model::SignedEnvelope& envelope,
                                                 bool resuming) const {
  TESSARON_ASSIGN_OR_RETURN(
      std::string payload,
      verifier->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature));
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
  if (job.VMID != config.VMID) return base::Fail("job belongs to a different VM");
  if (job.IssuedAt.IsZero() || job.ExpiresAt.IsZero() || job.ExpiresAt <= job.IssuedAt) {
    return base::Fail("job validity window is invalid");
  }
  // Read once, after the checks that need no clock.
  const model::Time now = clock->Now();
  if (job.IssuedAt > now.Add(kIssueTolerance)) {
    return base::Fail("job was issued too far in the future");
  }
  if (!resuming && now > job.ExpiresAt) return base::Fail("job has expired");
  TESSARON_TRY(checkRecipe(*job.Recipe));
  return std::move(job);
}

}  // namespace tessaron::agent
