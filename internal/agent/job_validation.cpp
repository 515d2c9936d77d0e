#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/model/records_json.h"

namespace tessaron::agent {

// The reader's building blocks: a job refused for its content is read once
// more for its id alone.
namespace jsonDetail = model::json::detail;

std::string Agent::jobIDOf(const model::SignedEnvelope& envelope) const {
  auto payload =
      verifier_->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature);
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
      verifier_->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature));
  return CheckJob(payload, Target{config_.VMID}, *clock_, resuming);
}

}  // namespace tessaron::agent
