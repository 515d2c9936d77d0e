// The address rules of the release storage: HTTPS without credentials, one
// origin, artifacts under the manifest's release path. Package-internal.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/url.h"

namespace tessaron::updater {

// text parsed as a URL with scheme "https" (any letter case), a host and no
// user information; otherwise "must be an absolute HTTPS URL without
// credentials".
[[nodiscard]] base::Result<base::URL> parseHTTPSURL(std::string_view text);

// True when the schemes and the hosts, each with its port as written (so
// "h:443" differs from "h"), are equal ignoring ASCII letter case.
[[nodiscard]] bool sameOrigin(const base::URL& a, const base::URL& b);

// True when artifact's decoded path begins with the manifest's decoded path up
// to and including its last "/" (all of it without one) followed by
// "releases/", compared exactly, and the rest of it has no "." or ".."
// segment, which the storage would resolve to a place outside that path.
[[nodiscard]] bool underReleasePath(const base::URL& manifest, const base::URL& artifact);

// "update artifact is outside the manifest storage release path": an artifact
// URL, or a redirect on the way to the artifact, that leaves the manifest's
// origin or its release path.
const base::Error& ErrOutsideReleasePath();

// Whether target may serve the artifact of the manifest at manifest: an HTTPS
// URL without credentials on the manifest's origin, under its release path.
// ErrOutsideReleasePath() otherwise. Applies to the artifact URL the signed
// manifest names.
[[nodiscard]] base::Status checkReleaseLocation(const base::URL& manifest, const base::URL& target);

// Whether a redirect on the way to the manifest, its signature or an artifact
// may be followed: to any origin (a storage that hands its files to a CDN),
// but only over HTTPS and without credentials in the URL, as what arrives is
// checked against the signed manifest anyway. Errors: "refusing a redirect to
// a URL that is not HTTPS", "refusing a redirect to a URL with credentials".
// A plain-HTTP target passes here: the HTTPS client refuses every redirect
// from HTTPS to plain HTTP itself ("refusing a redirect from HTTPS to plain
// HTTP", naming that URL), and every update download starts on HTTPS.
[[nodiscard]] base::Status checkRedirectHop(const base::URL& target);

}  // namespace tessaron::updater
