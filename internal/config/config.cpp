#include "internal/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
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
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Error::Wrap("read configuration", text.error()));
  auto decoded = model::json::Decode<Config>(*text);
  if (!decoded) return base::Fail(base::Error::Wrap("parse configuration", decoded.error()));
  Config c = std::move(*decoded);
  applyDefaults(c, path);
  TESSARON_TRY(c.Validate());
  return c;
}

namespace {

// Where the configuration really lives: path itself, or for a symbolic link
// (configuration management often links files into /etc) the file it leads
// to, so that the rewrite replaces that file in its own directory, the token
// leaves the file that is read, and the link stays. A path that is missing is
// written where it is named.
base::Result<std::string> fileBehind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return base::Fail(base::ErrnoError("resolve", path, errno));
  return std::string(real.get());
}

}  // namespace

base::Status Config::SaveWithoutEnrollmentToken(const std::string& path) const {
  Config copy = *this;
  copy.EnrollmentToken.clear();
  TESSARON_ASSIGN_OR_RETURN(std::string bytes, model::json::EncodeIndent(copy));
  bytes.push_back('\n');
  TESSARON_ASSIGN_OR_RETURN(const std::string target, fileBehind(path));
  return base::AtomicWrite(target, bytes, 0600, base::ParentDirs::kCreate);
}

}  // namespace tessaron::config
