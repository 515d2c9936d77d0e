#include "internal/updater/checker.h"

#include "internal/base/atomic_file.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/model/json.h"
#include "internal/platform/platform.h"
#include "internal/updater/artifact_file.h"
#include "internal/updater/manifest.h"
#include "internal/updater/release_url.h"
#include "internal/updater/updater.h"
#include "internal/updater/updater_internal.h"
#include "internal/updater/version.h"

namespace tessaron::updater {
namespace {

// The size is tested before the status: a body past the limit is refused
// whatever the status said.
base::Status checkAnswer(long status, size_t bodySize, size_t limit) {
  if (bodySize > limit) return base::Fail("response exceeded size limit");
  if (status < 200 || status > 299) {
    return base::Fail("storage returned HTTP " + std::to_string(status));
  }
  return {};
}

}  // namespace

Checker::Checker(std::string manifestURL, std::string signatureURL, base::URL parsedManifestURL,
                 std::string currentVersion, std::shared_ptr<const signing::Verifier> verifier,
                 control::HttpClient http, std::string dataDirectory,
                 std::shared_ptr<const base::Logger> logger, std::string executable)
    : manifestURL_(std::move(manifestURL)),
      signatureURL_(std::move(signatureURL)),
      parsedManifestURL_(std::move(parsedManifestURL)),
      currentVersion_(std::move(currentVersion)),
      verifier_(std::move(verifier)),
      http_(std::move(http)),
      dataDirectory_(std::move(dataDirectory)),
      logger_(logger),
      executable_(std::move(executable)),
      rolledBack_(std::move(logger)) {}

base::Result<Checker> NewChecker(std::string_view manifestURL, std::string_view signatureURL,
                                 std::string currentVersion,
                                 std::shared_ptr<const signing::Verifier> verifier,
                                 control::HttpClient http, std::string dataDirectory,
                                 std::shared_ptr<const base::Logger> logger,
                                 std::string executable) {
  auto manifest = parseHTTPSURL(manifestURL);
  if (!manifest) return base::Fail(base::Error::Wrap("update manifest URL", manifest.error()));
  auto signature = parseHTTPSURL(signatureURL);
  if (!signature) return base::Fail(base::Error::Wrap("update signature URL", signature.error()));
  if (!sameOrigin(*manifest, *signature)) {
    return base::Fail("update manifest and signature must use the same HTTPS origin");
  }
  return Checker(std::string(manifestURL), std::string(signatureURL), std::move(*manifest),
                 std::move(currentVersion), std::move(verifier), std::move(http),
                 std::move(dataDirectory), std::move(logger), std::move(executable));
}

base::Result<Checker> NewCheckerFromConfig(const config::Config& config, std::string currentVersion,
                                           std::shared_ptr<const signing::Verifier> verifier,
                                           std::shared_ptr<const base::Logger> logger,
                                           std::string executable) {
  TESSARON_ASSIGN_OR_RETURN(control::HttpClient http, control::NewPublicHTTPClient(config));
  return NewChecker(config.UpdateManifestURL, config.UpdateSignatureURL, std::move(currentVersion),
                    std::move(verifier), std::move(http), config.DataDirectory, std::move(logger),
                    std::move(executable));
}

base::Result<std::string> Checker::download(const base::Context& context, const std::string& url,
                                            size_t limit) const {
  TESSARON_ASSIGN_OR_RETURN(control::HttpRequest request,
                            control::NewHttpRequest(context, "GET", url, std::nullopt));
  request.checkRedirect = checkRedirectHop;
  TESSARON_ASSIGN_OR_RETURN(control::HttpResponse response, http_.Do(request, limit));
  TESSARON_TRY(checkAnswer(response.status, response.body.size(), limit));
  return std::move(response.body);
}

base::Status Checker::downloadTo(const base::Context& context, const std::string& url, size_t limit,
                                 control::BodySink& sink) const {
  TESSARON_ASSIGN_OR_RETURN(control::HttpRequest request,
                            control::NewHttpRequest(context, "GET", url, std::nullopt));
  request.checkRedirect = checkRedirectHop;
  TESSARON_ASSIGN_OR_RETURN(control::StreamedResponse response,
                            http_.DoStreamed(request, limit, sink));
  return checkAnswer(response.status, response.bodySize, limit);
}

base::Status Checker::Check(const base::Context& context) {
  auto manifestBytes = download(context, manifestURL_, kManifestLimit);
  if (!manifestBytes) {
    return base::Fail(base::Error::Wrap("download update manifest", manifestBytes.error()));
  }
  auto signature = download(context, signatureURL_, kSignatureLimit);
  if (!signature) {
    return base::Fail(base::Error::Wrap("download update manifest signature", signature.error()));
  }
  // Nothing of the manifest is read before its signature is known to be good.
  if (auto verified = verifier_->VerifyDetached(*manifestBytes, base::TrimSpace(*signature));
      !verified) {
    return base::Fail(base::Error::Wrap("verify update manifest", verified.error()));
  }
  auto manifest = model::json::Decode<Manifest>(*manifestBytes);
  if (!manifest) return base::Fail(base::Error::Wrap("parse update manifest", manifest.error()));
  if (manifest->SchemaVersion != 1 || manifest->SigningKeyID.empty()) {
    return base::Fail("update manifest metadata is invalid");
  }
  TESSARON_ASSIGN_OR_RETURN(const bool newer, isNewerVersion(currentVersion_, manifest->Version));
  if (!newer) return {};

  TESSARON_ASSIGN_OR_RETURN(const ManifestArtifact artifact,
                            selectArtifact(*manifest, platform::kOS, platform::kArch));
  if (artifact.SigningKeyID != manifest->SigningKeyID) {
    return base::Fail("update artifact signing key does not match the manifest");
  }
  auto artifactURL = parseHTTPSURL(artifact.URL);
  if (!artifactURL) {
    return base::Fail(base::Error::Wrap("update artifact URL", artifactURL.error()));
  }
  TESSARON_TRY(checkReleaseLocation(parsedManifestURL_, *artifactURL));

  // A release refused before its swap stays what it was; this process does
  // not fetch it again (the refusal was returned, and so logged, once).
  std::string digest(base::TrimSpace(artifact.SHA256));
  for (char& c : digest) c = base::ToLowerAscii(c);
  if (refused_.contains(digest)) return {};

  // The rollback helper keeps a release that could not start beside the
  // executable; fetching it again would only start the same loop anew.
  std::string target = executable_;
  if (target.empty()) {
    TESSARON_ASSIGN_OR_RETURN(target, runningExecutable());
  }
  auto rolledBack = rolledBack_.IsRolledBack(target, manifest->Version, artifact.SHA256);
  if (!rolledBack) {
    // A kept release that cannot be read must not hold back every later
    // release: the check says so each time and goes on. Should this be the
    // very release that was kept, the rollback helper knows its digest and
    // moves it aside at its first start, so no loop starts again.
    if (logger_) {
      logger_->Log("check rolled-back Tessaron update: " + rolledBack.error().message() +
                   "; applying " + manifest->Version + " all the same");
    }
  } else if (*rolledBack) {
    return {};
  }

  // The artifact goes straight to a file in the staging directory (unnamed
  // where the file system allows), so it is never held in memory and nothing
  // gets a staged name before it is checked.
  const std::string stagingDirectory = base::JoinPath(dataDirectory_, "updates");
  TESSARON_TRY(base::MakeDirectories(stagingDirectory, 0700));
  auto file = ArtifactFile::New(stagingDirectory);
  if (!file) return base::Fail(base::Error::Wrap("stage Tessaron update", file.error()));
  if (auto downloaded = downloadTo(context, artifact.URL, kArtifactLimit, *file); !downloaded) {
    return base::Fail(base::Error::Wrap("download Tessaron update", downloaded.error()));
  }
  base::Status applied = VerifyStageAndApply(std::move(*file), artifact.SHA256, artifact.Signature,
                                             manifest->Version, *verifier_, dataDirectory_, target);
  if (!applied && applied.error().Is(ErrUpdateRefused())) refused_.insert(digest);
  if (!applied && applied.error().Is(ErrRestartingForUpdate()) && logger_) {
    logger_->Log("Tessaron update " + manifest->Version + " swapped in for " + currentVersion_ +
                 "; exiting so that the service manager starts it");
  }
  return applied;
}

}  // namespace tessaron::updater
