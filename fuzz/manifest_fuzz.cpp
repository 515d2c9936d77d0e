// The update manifest as the release storage serves it: the input is the
// signature file's text, a line feed, and the manifest's bytes. The steps of
// the update check after the downloads run on it: the detached signature, the
// decoding, the metadata and version rules, the artifact choice and the
// address rules. The manifest is decoded even when its signature fails, so
// that the decoder is reached by more than the signed seeds. Properties: the
// decoded manifest writes and re-reads the same; an artifact the address
// rules accept lies on the manifest's host under /tessaron/releases/ with no
// "." or ".." segment after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/trusted_verifier.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/model/json.h"
#include "internal/signing/verifier.h"
#include "internal/updater/manifest.h"
#include "internal/updater/release_url.h"
#include "internal/updater/version.h"

using namespace tessaron;
using tessaron::fuzz::trustedVerifier;

namespace {

constexpr std::string_view kManifestURL = "https://releases.tessaron.example/tessaron/latest.json";
constexpr std::string_view kReleasePath = "/tessaron/releases/";

bool hasDotSegment(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void checkAddress(const updater::ManifestArtifact& artifact) {
  static const base::URL manifestURL = *updater::parseHTTPSURL(kManifestURL);
  auto url = updater::parseHTTPSURL(artifact.URL);
  if (!url) {
    FUZZ_CHECK(url.error().message() == "must be an absolute HTTPS URL without credentials");
    return;
  }
  FUZZ_CHECK(url->scheme() == "https" && !url->host().empty() && !url->hasUserinfo());
  if (!updater::sameOrigin(manifestURL, *url) || !updater::underReleasePath(manifestURL, *url)) {
    return;
  }
  FUZZ_CHECK(base::EqualFoldAscii(url->host(), manifestURL.host()));
  FUZZ_CHECK(url->path().starts_with(kReleasePath));
  FUZZ_CHECK(!hasDotSegment(std::string_view(url->path()).substr(kReleasePath.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view signature =
      newline == std::string_view::npos ? "" : input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  auto verified = trustedVerifier().VerifyDetached(body, base::TrimSpace(signature));
  if (!verified) {
    const std::string& m = verified.error().message();
    FUZZ_CHECK(m.starts_with("decode detached signature: ") ||
               m == "artifact signature is invalid");
  }

  auto manifest = model::json::Decode<updater::Manifest>(body);
  if (!manifest) return 0;
  auto encoded = model::json::Encode(*manifest);
  FUZZ_CHECK(encoded.has_value());
  auto again = model::json::Decode<updater::Manifest>(*encoded);
  FUZZ_CHECK(again.has_value());
  auto reencoded = model::json::Encode(*again);
  FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded);

  if (manifest->SchemaVersion != 1 || manifest->SigningKeyID.empty()) return 0;
  auto newer = updater::isNewerVersion("0.1.0", manifest->Version);
  if (!newer || !*newer) return 0;
  auto artifact = updater::selectArtifact(*manifest, "linux", "amd64");
  if (!artifact) return 0;
  FUZZ_CHECK(!artifact->URL.empty() && !artifact->SHA256.empty() && !artifact->Signature.empty());
  if (artifact->SigningKeyID != manifest->SigningKeyID) return 0;
  checkAddress(*artifact);
  return 0;
}
