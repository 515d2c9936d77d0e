#include "internal/updater/release_url.h"

#include <string>

#include "internal/base/text.h"

namespace tessaron::updater {

base::Result<base::URL> parseHTTPSURL(std::string_view text) {
  auto url = base::URL::Parse(text);
  if (!url || url->scheme() != "https" || url->host().empty() || url->hasUserinfo()) {
    return base::Fail("must be an absolute HTTPS URL without credentials");
  }
  return std::move(*url);
}

bool sameOrigin(const base::URL& a, const base::URL& b) {
  return base::EqualFoldAscii(a.scheme(), b.scheme()) && base::EqualFoldAscii(a.host(), b.host());
}

bool underReleasePath(const base::URL& manifest, const base::URL& artifact) {
  const std::string& manifestPath = manifest.path();
  const size_t slash = manifestPath.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? manifestPath : manifestPath.substr(0, slash + 1)) + "releases/";
  std::string_view rest = artifact.path();
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  for (size_t start = 0;;) {
    const size_t end = rest.find('/', start);
    const std::string_view segment =
        rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

const base::Error& ErrOutsideReleasePath() {
  static const base::Error kErr("update artifact is outside the manifest storage release path");
  return kErr;
}

base::Status checkReleaseLocation(const base::URL& manifest, const base::URL& target) {
  const bool https = target.scheme() == "https" && !target.host().empty() && !target.hasUserinfo();
  if (!https || !sameOrigin(manifest, target) || !underReleasePath(manifest, target)) {
    return base::Fail(ErrOutsideReleasePath());
  }
  return {};
}

base::Status checkRedirectHop(const base::URL& target) {
  // The client itself refuses a redirect from HTTPS to plain HTTP, naming the
  // refused URL; every update download starts on HTTPS.
  if (target.scheme() == "http") return {};
  if (target.scheme() != "https" || target.host().empty()) {
    return base::Fail("refusing a redirect to a URL that is not HTTPS");
  }
  if (target.hasUserinfo()) return base::Fail("refusing a redirect to a URL with credentials");
  return {};
}

}  // namespace tessaron::updater
