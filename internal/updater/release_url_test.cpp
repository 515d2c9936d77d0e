#include "internal/updater/release_url.h"

#include <gtest/gtest.h>

#include "tests/support/signing_keys.h"

namespace tessaron::updater {
namespace {

using testsupport::errorOf;

base::URL mustParse(const char* text) {
  auto url = base::URL::Parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(base::URL());
}

TEST(ParseHTTPSURL, OnlyAbsoluteHTTPSWithoutCredentials) {
  const char* good[] = {"https://r.example/tessaron/latest.json", "HTTPS://R.example:8443/x",
                        "https://127.0.0.1:1/"};
  for (const char* text : good) EXPECT_TRUE(parseHTTPSURL(text).has_value()) << text;
  const char* bad[] = {
      "http://r.example/tessaron/latest.json",
      "https://user@r.example/x",
      "https://user:secret@r.example/x",
      "https://@r.example/x",
      "https:///x",
      "https:r.example/x",
      "/tessaron/latest.json",
      "r.example:443",
      "https://r.example/%zz",
      "",
  };
  for (const char* text : bad) {
    EXPECT_EQ(errorOf(parseHTTPSURL(text)), "must be an absolute HTTPS URL without credentials")
        << text;
  }
}

TEST(SameOrigin, SchemeAndHostWithPortAsWritten) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://r.example/a", "https://r.example/b/c", true},
      {"https://R.Example/a", "HTTPS://r.example/b", true},
      {"https://r.example:8443/a", "https://r.example:8443/b", true},
      {"https://r.example/a", "https://r.example:443/a", false},
      {"https://r.example/a", "https://other.example/a", false},
      {"https://127.0.0.1:1/a", "https://localhost:1/a", false},
      {"https://r.example/a", "http://r.example/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameOrigin(mustParse(c.a), mustParse(c.b)), c.same) << c.a << " " << c.b;
  }
}

TEST(UnderReleasePath, ArtifactsLieUnderTheManifestsReleasesFolder) {
  struct Case {
    const char* manifest;
    const char* artifact;
    bool under;
  };
  const Case cases[] = {
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/0.2.0/tessaron", true},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/", true},
      {"https://h/tessaron/latest.json", "https://h/tessaron/rel%65ases/0.2.0/t", true},
      {"https://h/tessaron/latest.json", "https://h/tessaron/builds/0.2.0/tessaron", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases", false},
      {"https://h/tessaron/latest.json", "https://h/Tessaron/releases/0.2.0/t", false},
      {"https://h/tessaron/latest.json", "https://h/releases/0.2.0/t", false},
      {"https://h/tessaron/", "https://h/tessaron/releases/x", true},
      {"https://h", "https://h/releases/x", false},
      {"https://h", "https://hreleases/x", false},
      {"https://h/latest.json", "https://h/releases/x", true},
      // Dot segments would lead the storage out of the release path.
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/../secret", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/%2e%2E/secret", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/a%2F..%2Fb", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/./t", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/1/..", false},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/1/...", true},
      {"https://h/tessaron/latest.json", "https://h/tessaron/releases/1/..x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(underReleasePath(mustParse(c.manifest), mustParse(c.artifact)), c.under)
        << c.manifest << " " << c.artifact;
  }
}

// The artifact URL that the signed manifest names.
TEST(CheckReleaseLocation, SameOriginUnderTheReleasePathOverHTTPS) {
  const base::URL manifest = mustParse("https://r.example:8443/tessaron/latest.json");
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://r.example:8443/tessaron/releases/0.2.0/tessaron", true},
      {"https://R.EXAMPLE:8443/tessaron/releases/0.2.0/tessaron", true},
      {"https://r.example/tessaron/releases/0.2.0/tessaron", false},
      {"https://other.example:8443/tessaron/releases/0.2.0/tessaron", false},
      {"http://r.example:8443/tessaron/releases/0.2.0/tessaron", false},
      {"https://u@r.example:8443/tessaron/releases/0.2.0/tessaron", false},
      {"https://r.example:8443/tessaron/builds/0.2.0/tessaron", false},
      {"https://r.example:8443/tessaron/releases/../latest.json", false},
  };
  for (const Case& c : cases) {
    const base::Status got = checkReleaseLocation(manifest, mustParse(c.target));
    EXPECT_EQ(got.has_value(), c.allowed) << c.target;
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrOutsideReleasePath())) << c.target;
      EXPECT_EQ(got.error().message(),
                "update artifact is outside the manifest storage release path");
    }
  }
}

// Each redirect on the way to the manifest, its signature or an artifact.
TEST(CheckRedirectHop, AnyOriginOverHTTPSWithoutCredentials) {
  struct Case {
    const char* target;
    const char* error;  // nullptr: followed
  } cases[] = {
      {"https://cdn.example/tessaron/releases/0.2.0/tessaron", nullptr},
      {"https://cdn.example:8443/any/path?signed=1", nullptr},
      {"HTTPS://r.example/tessaron/builds/x", nullptr},
      // Left to the client, which refuses it coming from HTTPS.
      {"http://cdn.example/tessaron/releases/0.2.0/tessaron", nullptr},
      {"ftp://cdn.example/x", "refusing a redirect to a URL that is not HTTPS"},
      {"https://u@cdn.example/x", "refusing a redirect to a URL with credentials"},
      {"https://u:secret@cdn.example/x", "refusing a redirect to a URL with credentials"},
      {"https://@cdn.example/x", "refusing a redirect to a URL with credentials"},
  };
  for (const Case& c : cases) {
    const base::Status got = checkRedirectHop(mustParse(c.target));
    EXPECT_EQ(got ? "" : got.error().message(), c.error ? c.error : "") << c.target;
  }
}

}  // namespace
}  // namespace tessaron::updater
