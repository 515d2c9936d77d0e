// Signed envelopes as a heartbeat answer brings them: the input is the answer
// body. Each envelope is checked with the trusted key and, when it verifies,
// its payload is decoded as the job or the catalogue it carries. Properties:
// a verified envelope hands back exactly its decoded payload, which also
// passes the detached check with the same signature, and any change to that
// payload makes the signature invalid; failures carry the verifier's messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/trusted_verifier.h"
#include "internal/base/base64.h"
#include "internal/model/json.h"
#include "internal/model/records_json.h"
#include "internal/signing/verifier.h"

using namespace tessaron;
using tessaron::fuzz::trustedVerifier;

namespace {

bool knownFailure(const std::string& m) {
  return m.starts_with("unsupported signature algorithm \"") ||
         m.starts_with("decode signed payload: ") || m.starts_with("decode signature: ") ||
         m == "job signature is invalid";
}

template <class Content>
void checkEnvelope(const model::SignedEnvelope& e) {
  const signing::Verifier& verifier = trustedVerifier();
  auto payload = verifier.Verify(e.Algorithm, e.KeyID, e.Payload, e.Signature);
  if (!payload) {
    FUZZ_CHECK(knownFailure(payload.error().message()));
    return;
  }
  auto decoded = base::Base64Decode(e.Payload);
  FUZZ_CHECK(decoded.has_value() && *decoded == *payload);
  FUZZ_CHECK(verifier.VerifyDetached(*payload, e.Signature).has_value());

  std::string changed = *payload;
  if (changed.empty()) {
    changed.push_back('\0');
  } else {
    changed[changed.size() / 2] ^= 0x01;
  }
  auto forged = verifier.Verify(e.Algorithm, e.KeyID, base::Base64Encode(changed), e.Signature);
  FUZZ_CHECK(!forged && forged.error().message() == "job signature is invalid");

  (void)model::json::Decode<Content>(*payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = model::json::Decode<model::HeartbeatResponse>(body);
  if (!answer) return 0;
  if (answer->Job) checkEnvelope<model::Job>(*answer->Job);
  if (answer->DetectorCatalog) checkEnvelope<model::DetectorCatalog>(*answer->DetectorCatalog);
  return 0;
}
