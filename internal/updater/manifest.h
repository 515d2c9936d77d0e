// The signed update manifest that the release storage publishes, and the
// choice of the artifact for a platform. Package-internal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/model/json.h"

namespace tessaron::updater {

struct ManifestArtifact {
  std::string URL;
  std::string Platform;
  std::string Architecture;
  std::string SHA256;     // hexadecimal digest of the artifact's bytes
  std::string Signature;  // detached signature of the artifact's bytes, base64
  std::string SigningKeyID;
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string SigningKeyID;
  model::List<ManifestArtifact> Artifacts;
};

// The first artifact whose platform and architecture equal the wanted ones
// ignoring ASCII letter case. Errors: "matching update artifact metadata is
// incomplete" when that first match lacks its url, sha256 or signature (later
// entries are not looked at); "Tessaron <platform>/<architecture> update is
// not present in the manifest" when nothing matches.
[[nodiscard]] base::Result<ManifestArtifact> selectArtifact(const Manifest& manifest,
                                                            std::string_view platform,
                                                            std::string_view architecture);

}  // namespace tessaron::updater

namespace tessaron::model::json {

template <>
struct Fields<updater::ManifestArtifact> {
  using R = updater::ManifestArtifact;
  static constexpr auto kList =
      std::make_tuple(Field("url", &R::URL), Field("platform", &R::Platform),
                      Field("architecture", &R::Architecture), Field("sha256", &R::SHA256),
                      Field("signature", &R::Signature), Field("signing_key_id", &R::SigningKeyID));
};

template <>
struct Fields<updater::Manifest> {
  using R = updater::Manifest;
  static constexpr auto kList =
      std::make_tuple(Field("schema_version", &R::SchemaVersion), Field("version", &R::Version),
                      Field("signing_key_id", &R::SigningKeyID), Field("artifacts", &R::Artifacts));
};

}  // namespace tessaron::model::json
