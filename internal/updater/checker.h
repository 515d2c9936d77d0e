// The update check: reads the signed manifest from the release storage and,
// when it names a newer release for this platform, downloads, verifies and
// swaps in its artifact.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/url.h"
#include "internal/config/config.h"
#include "internal/control/http_client.h"
#include "internal/signing/verifier.h"
#include "internal/updater/rolled_back.h"

namespace tessaron::updater {

// The most each download may bring, in decoded bytes of the answer's body.
inline constexpr size_t kManifestLimit = size_t{4} << 20;
inline constexpr size_t kSignatureLimit = size_t{64} << 10;
inline constexpr size_t kArtifactLimit = size_t{256} << 20;

// Made once at start-up; between checks it remembers only the digest of a
// rolled-back release and which versions it logged as such, and the digests
// of the releases that VerifyStageAndApply refused (ErrUpdateRefused). Movable. Check
// runs on one thread at a time.
class Checker {
 public:
  // Downloads the manifest and its signature, verifies it, and when it names a
  // newer version downloads the artifact for kOS/kArch (platform.h) into the data
  // directory's "updates" directory and swaps it in. An artifact whose digest
  // is that of "<executable>.failed", a release that the rollback helper moved
  // aside, is not downloaded (see RolledBackRelease); when that file cannot
  // be read, "check rolled-back Tessaron update: <cause>; applying <version>
  // all the same" is logged at every check and the release is applied. An
  // artifact that VerifyStageAndApply refused (ErrUpdateRefused) is returned
  // as that refusal once and not downloaded again by this checker. Returns
  // nothing when the manifest is not newer or its artifact was rolled back or
  // refused before,
  // ErrRestartingForUpdate() after a successful swap,
  // or the first failure, for example "download update manifest: <cause>",
  // "verify update manifest: <cause>", "update manifest metadata is invalid",
  // "update artifact is outside the manifest storage release path",
  // "locate running Tessaron executable: <cause>",
  // or "download Tessaron update: <cause>".
  [[nodiscard]] base::Status Check(const base::Context& context);

 private:
  friend base::Result<Checker> NewChecker(std::string_view, std::string_view, std::string,
                                          std::shared_ptr<const signing::Verifier>,
                                          control::HttpClient, std::string,
                                          std::shared_ptr<const base::Logger>, std::string);
  Checker(std::string manifestURL, std::string signatureURL, base::URL parsedManifestURL,
          std::string currentVersion, std::shared_ptr<const signing::Verifier> verifier,
          control::HttpClient http, std::string dataDirectory,
          std::shared_ptr<const base::Logger> logger, std::string executable);

  // The body of a GET of url, at most limit bytes, following at most 10
  // redirects that checkRedirectHop admits (any origin, HTTPS, no
  // credentials). Errors: the client's (with checkRedirectHop's refusal),
  // "response exceeded size limit" (tested first), "storage returned HTTP <code>".
  [[nodiscard]] base::Result<std::string> download(const base::Context& context,
                                                   const std::string& url, size_t limit) const;
  // download, with the body written to sink as it arrives.
  [[nodiscard]] base::Status downloadTo(const base::Context& context, const std::string& url,
                                        size_t limit, control::BodySink& sink) const;

  // The URLs as configured: the requests and their errors name them so.
  std::string manifestURL_;
  std::string signatureURL_;
  // manifestURL_ parsed: its origin and path bound where artifacts may be.
  base::URL parsedManifestURL_;
  std::string currentVersion_;
  std::shared_ptr<const signing::Verifier> verifier_;
  control::HttpClient http_;
  std::string dataDirectory_;
  // Where a swapped-in update is told; may be null.
  std::shared_ptr<const base::Logger> logger_;
  // The executable that an update replaces; empty for the running one.
  std::string executable_;
  RolledBackRelease rolledBack_;
  // Lower-case hexadecimal digests of refused artifacts.
  std::set<std::string> refused_;
};

// A checker of the manifest at manifestURL with its detached signature at
// signatureURL, for the running version currentVersion. Errors:
// "update manifest URL: <cause>", "update signature URL: <cause>" (cause "must
// be an absolute HTTPS URL without credentials"), and "update manifest and
// signature must use the same HTTPS origin". logger, when given, receives the
// lines about a rolled-back and a swapped-in release. executable names the
// file that an update replaces; empty for the running executable.
[[nodiscard]] base::Result<Checker> NewChecker(std::string_view manifestURL,
                                               std::string_view signatureURL,
                                               std::string currentVersion,
                                               std::shared_ptr<const signing::Verifier> verifier,
                                               control::HttpClient http, std::string dataDirectory,
                                               std::shared_ptr<const base::Logger> logger = nullptr,
                                               std::string executable = "");

// The checker that config describes: its update URLs and data directory, with
// the HTTPS client of NewPublicHTTPClient. The errors of NewPublicHTTPClient
// and NewChecker unchanged. The other arguments are NewChecker's.
[[nodiscard]] base::Result<Checker> NewCheckerFromConfig(
    const config::Config& config, std::string currentVersion,
    std::shared_ptr<const signing::Verifier> verifier,
    std::shared_ptr<const base::Logger> logger = nullptr, std::string executable = "");

}  // namespace tessaron::updater
