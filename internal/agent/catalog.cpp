#include <set>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/detector_internal.h"
#include "internal/model/records_json.h"

namespace tessaron::agent {

base::Status Agent::acceptDetectorCatalog(const model::SignedEnvelope& envelope) {
  TESSARON_ASSIGN_OR_RETURN(
      std::string payload,
      verifier->Verify(envelope.Algorithm, envelope.KeyID, envelope.Payload, envelope.Signature));
  if (payload.size() > kMaxCatalogPayloadBytes) {
    return base::Fail("detector catalog exceeds size limit");
  }
  auto catalog = model::json::Decode<model::DetectorCatalog>(payload);
  if (!catalog)
    return base::Fail(base::Error::Wrap("parse signed detector catalog", catalog.error()));
  if (catalog->SchemaVersion != 1 || catalog->VMID != config.VMID || catalog->Version.empty()) {
    return base::Fail("detector catalog identity or schema is invalid");
  }
  const std::size_t count = catalog->Detectors ? catalog->Detectors->size() : 0;
  if (count > kMaxCatalogDetectors) return base::Fail("detector catalog contains too many entries");
  constexpr std::string_view kInvalidEntry =
      "detector catalog contains an invalid or duplicate entry";
  std::set<int64_t> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const model::Detector& d = (*catalog->Detectors)[i];
    if (!seen.insert(d.SoftwareID).second) return base::Fail(std::string(kInvalidEntry));
    TESSARON_TRY(checkDetector(detectorStep(d), kInvalidEntry));
  }
  const std::string version = catalog->Version;
  TESSARON_TRY(inventoryStore->SaveCatalog(std::move(*catalog)));
  logger->Log("detector catalog " + version + " accepted with " + std::to_string(count) +
              " detectors");
  return {};
}

}  // namespace tessaron::agent
