/*
 * Accepts a signed detector catalogue: the signature check yields the payload, the acceptance
 * rules turn it into a record, and only then is it saved.
 */
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

namespace tessaron::agent {

base::Status Agent::acceptDetectorCatalog(const model::SignedEnvelope& envelope) {
  TESSARON_ASSIGN_OR_RETURN(
      std::string payload,
      verifier_->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature));
  TESSARON_ASSIGN_OR_RETURN(model::DetectorCatalog catalog,
                            CheckDetectorCatalog(payload, config_.VMID));
  // Both are read now because SaveCatalog takes over the record, and the log line waits until the
  // save has succeeded.
  const std::string version = catalog.Version;
  const std::size_t count = model::Items(catalog.Detectors).size();
  TESSARON_TRY(inventoryStore_->SaveCatalog(std::move(catalog)));
  logger_->Log("detector catalog " + version + " accepted with " + std::to_string(count) +
               " detectors");
  return {};
}

}  // namespace tessaron::agent
