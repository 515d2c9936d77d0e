#include "internal/control/system_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaron::control {
namespace {

using ::testing::ElementsAre;

TEST(SystemRootsAt, DistributionLayoutsThenTheCompiledInPlaces) {
  // A static executable built on Debian carries Debian's compiled-in paths;
  // on Fedora or Alpine those do not exist and the distributions' own are
  // what finds the roots.
  const SystemRootLocations where =
      SystemRootsAt(std::nullopt, std::nullopt, "/usr/lib/ssl/certs", "/usr/lib/ssl/cert.pem");
  EXPECT_THAT(where.directories,
              ElementsAre("/etc/ssl/certs", "/etc/pki/tls/certs", "/usr/lib/ssl/certs"));
  EXPECT_THAT(
      where.bundles,
      ElementsAre("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                  "/etc/ssl/cert.pem", "/etc/pki/tls/cacert.pem", "/usr/lib/ssl/cert.pem"));
}

TEST(SystemRootsAt, VariablesReplaceTheirKindAndCompiledInPlacesAreNotRepeated) {
  struct Case {
    std::optional<std::string> dir;
    std::optional<std::string> file;
    std::string builtInDir;
    std::string builtInFile;
    std::vector<std::string> wantDirs;
    std::vector<std::string> wantBundles;
  };
  const std::vector<std::string> knownDirs{"/etc/ssl/certs", "/etc/pki/tls/certs"};
  const std::vector<std::string> knownBundles =
      SystemRootsAt(std::nullopt, std::nullopt, "", "").bundles;
  ASSERT_EQ(knownBundles.size(), 6u);
  const Case cases[] = {
      {"/opt/roots",
       "/opt/roots.pem",
       "/usr/lib/ssl/certs",
       "/x.pem",
       {"/opt/roots"},
       {"/opt/roots.pem"}},
      // Several directories, empty entries skipped.
      {"/a::/b:", std::nullopt, "", "", {"/a", "/b"}, knownBundles},
      // Set but empty: nothing of that kind, as OpenSSL itself would do.
      {"", "", "/usr/lib/ssl/certs", "/usr/lib/ssl/cert.pem", {}, {}},
      // A compiled-in place that is one of the known ones is not looked at twice.
      {std::nullopt, "/only.pem", "/etc/pki/tls/certs", "", knownDirs, {"/only.pem"}},
  };
  for (const Case& c : cases) {
    const SystemRootLocations where = SystemRootsAt(c.dir, c.file, c.builtInDir, c.builtInFile);
    EXPECT_EQ(where.directories, c.wantDirs) << c.dir.value_or("(unset)");
    EXPECT_EQ(where.bundles, c.wantBundles) << c.file.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tessaron::control
