#include "internal/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/base/file_trust.h"
#include "internal/base/path.h"
#include "internal/model/json.h"

#ifndef TESSARON_RELEASE_HOST
#error "TESSARON_RELEASE_HOST must name the release-storage host"
#endif

namespace tessaron::model::json {

template <>
struct Fields<config::Config> {
  using R = config::Config;
  static constexpr auto kList = std::make_tuple(
      Field("control_plane_url", &R::ControlPlaneURL), Field("vm_id", &R::VMID),
      Field("enrollment_token", &R::EnrollmentToken, kOmitEmpty),
      Field("signing_public_key_path", &R::SigningPublicKeyPath),
      Field("data_directory", &R::DataDirectory), Field("root_ca_path", &R::RootCAPath, kOmitEmpty),
      Field("poll_interval_seconds", &R::PollIntervalSeconds, kOmitEmpty),
      Field("request_timeout_seconds", &R::RequestTimeoutSeconds, kOmitEmpty),
      Field("update_manifest_url", &R::UpdateManifestURL, kOmitEmpty),
      Field("update_signature_url", &R::UpdateSignatureURL, kOmitEmpty),
      Field("update_interval_seconds", &R::UpdateIntervalSeconds, kOmitEmpty),
      Field("allow_insecure_local_http", &R::AllowInsecureLocalHTTP, kOmitEmpty));
};

}  // namespace tessaron::model::json

namespace tessaron::config {
namespace {

constexpr int64_t kDefaultPollIntervalSeconds = 20;
constexpr int64_t kDefaultRequestTimeoutSeconds = 30;
constexpr int64_t kDefaultUpdateIntervalSeconds = 300;

// The directory part of path joined with "data", cleaned: "/etc/x/config.json"
// gives "/etc/x/data", "config.json" gives "data".
std::string dataDirectoryBeside(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "data";
  return base::CleanPath(std::string(path.substr(0, slash + 1)) + "data");
}

void applyDefaults(Config& c, std::string_view path) {
  if (c.PollIntervalSeconds == 0) c.PollIntervalSeconds = kDefaultPollIntervalSeconds;
  if (c.RequestTimeoutSeconds == 0) c.RequestTimeoutSeconds = kDefaultRequestTimeoutSeconds;
  if (c.UpdateManifestURL.empty()) c.UpdateManifestURL = DefaultUpdateManifestURL();
  if (c.UpdateSignatureURL.empty()) c.UpdateSignatureURL = DefaultUpdateSignatureURL();
  if (c.UpdateIntervalSeconds == 0) c.UpdateIntervalSeconds = kDefaultUpdateIntervalSeconds;
  if (c.DataDirectory.empty()) c.DataDirectory = dataDirectoryBeside(path);
}

}  // namespace

std::string DefaultUpdateManifestURL() {
  return "https://" TESSARON_RELEASE_HOST "/tessaron/latest.json";
}
std::string DefaultUpdateSignatureURL() {
  return "https://" TESSARON_RELEASE_HOST "/tessaron/latest.sig";
}

base::Result<Config> Load(const std::string& path) {
  auto file = base::OpenTrustedFile(path, base::Secrecy::kPublic);
  if (!file && file.error().Is(base::ErrUntrusted())) return base::Fail(file.error());
  if (!file) return base::Fail(base::Error::Wrap("read configuration", file.error()));
  auto text = base::ReadOpenFile(file->fd.get(), file->info, path);
  if (!text) return base::Fail(base::Error::Wrap("read configuration", text.error()));
  auto decoded = model::json::Decode<Config>(*text);
  if (!decoded) return base::Fail(base::Error::Wrap("parse configuration", decoded.error()));
  Config c = std::move(*decoded);
  c.LoadedFrom = {file->info.st_dev, file->info.st_ino};
  applyDefaults(c, path);
  TESSARON_TRY(c.Validate());
  return c;
}

base::Status Config::SaveWithoutEnrollmentToken(const std::string& path) const {
  Config copy = *this;
  copy.EnrollmentToken.clear();
  TESSARON_ASSIGN_OR_RETURN(std::string bytes, model::json::EncodeIndent(copy));
  bytes.push_back('\n');
  // The file is found again as Load found it, and replaced in its own
  // directory (configuration management often links files into /etc), so
  // that the token leaves the file that is read and a link stays a link.
  auto current = base::OpenTrustedFile(path, base::Secrecy::kPublic);
  if (!current) {
    struct stat st {};
    const bool nothingThere = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (nothingThere) {
      // A new file, in folders that only the agent's user can change.
      TESSARON_TRY(base::CheckTrustedDirectory(base::JoinPath(path, "..")));
      return base::AtomicWrite(path, bytes, 0600, base::ParentDirs::kCreate);
    }
    if (current.error().Is(base::ErrNotExist()) && !nothingThere && S_ISLNK(st.st_mode)) {
      return base::Fail(base::ErrnoError("resolve", path, ENOENT));
    }
    return base::Fail(current.error());
  }
  if (LoadedFrom.known() &&
      (current->info.st_dev != LoadedFrom.device || current->info.st_ino != LoadedFrom.inode)) {
    return base::Fail("refusing to rewrite configuration " + path + ": it now leads to " +
                      current->resolved + ", not to the file that was read");
  }
  return base::AtomicWrite(current->resolved, bytes, 0600, base::ParentDirs::kExisting);
}

}  // namespace tessaron::config
