// The whole update decision of Checker::Check over a scripted release storage:
// the manifest and its signature, the choice of the artifact, its download
// through redirects and the swap of an executable written by the test.
#include "internal/updater/checker.h"
#include "internal/control/signing_string.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"
#include "internal/updater/updater.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpScript;
using testsupport::ReadFile;
using testsupport::ScriptedExchange;
using testsupport::signingMaterial;
using testsupport::TempDir;

// Each prints its version, as a release does when run with "version".
const std::string kOld = "#!/bin/sh\necho 1.0.0\n";
const std::string kNew = "#!/bin/sh\necho 2.0.0\n";

const std::string kManifestURL = "https://releases.example/tessaron/latest.json";
const std::string kSignatureURL = "https://releases.example/tessaron/latest.sig";
const std::string kArtifactURL = "https://releases.example/tessaron/releases/2.0.0/tessaron";

using control::sha256Hex;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string signatureOf(std::string_view bytes) {
  return base::Base64Encode(signingMaterial().sign(bytes, 32));
}

// What a manifest says about the release for this platform.
struct Release {
  std::string version = "2.0.0";
  std::string bytes = kNew;  // what the digest and the signature are of
  std::string url = kArtifactURL;
  std::string digest{};  // sha256Hex(bytes) when empty
  int schema = 1;
  std::string artifactKeyID = "release-1";
};

std::string manifestOf(const Release& r) {
  const std::string digest = r.digest.empty() ? sha256Hex(r.bytes) : r.digest;
  return R"({"schema_version":)" + std::to_string(r.schema) + R"(,"version":")" + r.version +
         R"(","signing_key_id":"release-1","artifacts":[{"url":")" + r.url +
         R"(","platform":"windows","architecture":")" + std::string(platform::kArch) +
         R"(","sha256":"0","signature":"x","signing_key_id":"release-1"},{"url":")" + r.url +
         R"(","platform":")" + std::string(platform::kOS) + R"(","architecture":")" +
         std::string(platform::kArch) + R"(","sha256":")" + digest + R"(","signature":")" +
         signatureOf(r.bytes) + R"(","signing_key_id":")" + r.artifactKeyID + R"("}]})";
}

// The manifest of r and its good signature.
std::vector<ScriptedExchange> published(const Release& r) {
  const std::string manifest = manifestOf(r);
  return {{.url = kManifestURL, .body = manifest},
          {.url = kSignatureURL, .body = signatureOf(manifest) + "\n"}};
}

std::vector<ScriptedExchange> plus(std::vector<ScriptedExchange> a,
                                   const std::vector<ScriptedExchange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A running version 1.0.0 at bin/tessaron, a data directory and a log file.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = dir_.write("bin/tessaron", kOld);
    ASSERT_EQ(::chmod(executable_.c_str(), 0755), 0);
    log_ = dir_.file("log");
    logFd_.Reset(::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(logFd_.valid());
  }

  Checker checker(const HttpScript& script) {
    auto verifier =
        std::make_shared<const signing::Verifier>(testsupport::mustLoad(signingMaterial().pkixPem));
    auto made = NewChecker(kManifestURL, kSignatureURL, "1.0.0", std::move(verifier),
                           script.Client(), dir_.file("data"),
                           std::make_shared<const base::Logger>(logFd_.get()), executable_);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(made.value());
  }

  // "up to date", "restarting", or the error.
  static std::string outcome(const base::Status& checked) {
    if (checked) return "up to date";
    if (checked.error().Is(ErrRestartingForUpdate())) return "restarting";
    return checked.error().message();
  }

  // The messages logged so far, without the prefix and time.
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    const std::string text = ReadFile(log_);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // "tessaron: YYYY/MM/DD HH:MM:SS <message>"
      messages.push_back(text.substr(start + 30, end - start - 30));
    }
    return messages;
  }

  TempDir dir_;
  std::string executable_;
  std::string log_;
  base::Fd logFd_;
};

TEST_F(CheckerTest, UpdateDecision) {
  const Release release;
  const std::string manifest = manifestOf(release);
  const std::string goodSignature = signatureOf(manifest);
  const std::string wrongBytes = "#!/bin/sh\necho 2.0.1\n";
  const std::string cdn = "https://cdn.example/blob/7?token=abc";
  struct Case {
    const char* name;
    std::vector<ScriptedExchange> script;
    std::string want;
    bool swapped = false;
  } cases[] = {
      {"a newer release, through two redirects to another storage",
       plus(published(release),
            {{.url = kArtifactURL, .status = 302, .body = "<a>moved</a>", .location = cdn},
             {.url = cdn, .status = 307, .location = "https://cdn2.example/x"},
             {.url = "https://cdn2.example/x", .body = kNew}}),
       "restarting", true},
      {"the same version", published(Release{.version = "1.0.0"}), "up to date"},
      {"an older version", published(Release{.version = "0.9.9"}), "up to date"},
      {"manifest missing",
       {{.url = kManifestURL, .status = 404, .body = "no such key"}},
       "download update manifest: storage returned HTTP 404"},
      {"manifest oversized, with an error status",
       {{.url = kManifestURL, .status = 500, .padTo = kManifestLimit + 1}},
       "download update manifest: response exceeded size limit"},
      {"manifest unreachable",
       {{.url = kManifestURL, .failure = "Connection reset by peer"}},
       "download update manifest: GET " + kManifestURL + ": Connection reset by peer"},
      {"manifest redirected to plain HTTP",
       {{.url = kManifestURL, .status = 301, .location = "http://releases.example/latest.json"}},
       "download update manifest: GET http://releases.example/latest.json: refusing a redirect "
       "from HTTPS to plain HTTP"},
      {"signature missing",
       {{.url = kManifestURL, .body = manifest}, {.url = kSignatureURL, .status = 403}},
       "download update manifest signature: storage returned HTTP 403"},
      {"signature oversized",
       {{.url = kManifestURL, .body = manifest},
        {.url = kSignatureURL, .body = goodSignature, .padTo = kSignatureLimit + 1}},
       "download update manifest signature: response exceeded size limit"},
      {"manifest changed after signing",
       {{.url = kManifestURL, .body = manifestOf(Release{.version = "9.0.0"})},
        {.url = kSignatureURL, .body = goodSignature}},
       "verify update manifest: artifact signature is invalid"},
      {"signature of something else",
       {{.url = kManifestURL, .body = manifest},
        {.url = kSignatureURL, .body = signatureOf("other")}},
       "verify update manifest: artifact signature is invalid"},
      {"unknown manifest schema", published(Release{.schema = 2}),
       "update manifest metadata is invalid"},
      {"artifact key differs from the manifest's", published(Release{.artifactKeyID = "release-2"}),
       "update artifact signing key does not match the manifest"},
      {"artifact outside the release path",
       published(Release{.url = "https://releases.example/tessaron/other/tessaron"}),
       "update artifact is outside the manifest storage release path"},
      {"artifact on another storage",
       published(Release{.url = "https://cdn.example/tessaron/releases/2.0.0/tessaron"}),
       "update artifact is outside the manifest storage release path"},
      {"artifact missing", plus(published(release), {{.url = kArtifactURL, .status = 404}}),
       "download Tessaron update: storage returned HTTP 404"},
      {"artifact redirected to a URL with credentials",
       plus(published(release),
            {{.url = kArtifactURL, .status = 302, .location = "https://u:p@cdn.example/x"}}),
       "download Tessaron update: GET " + kArtifactURL +
           ": refusing a redirect to a URL with credentials"},
      {"artifact redirected to plain HTTP",
       plus(published(release),
            {{.url = kArtifactURL, .status = 302, .location = "http://cdn.example/x"}}),
       "download Tessaron update: GET http://cdn.example/x: refusing a redirect from HTTPS to "
       "plain HTTP"},
      {"artifact cut off",
       plus(published(release), {{.url = kArtifactURL, .failure = "transfer closed"}}),
       "download Tessaron update: GET " + kArtifactURL + ": transfer closed"},
      {"artifact digest mismatch",
       plus(published(release), {{.url = kArtifactURL, .body = wrongBytes}}),
       "update SHA-256 mismatch: expected " + sha256Hex(kNew) + ", got " + sha256Hex(wrongBytes)},
      {"artifact signature of other bytes",
       plus(published(Release{.bytes = wrongBytes, .digest = sha256Hex(kNew)}),
            {{.url = kArtifactURL, .body = kNew}}),
       "artifact signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScript script(c.script);
    Checker under = checker(script);
    EXPECT_EQ(outcome(under.Check(base::Context::Background())), c.want);
    EXPECT_EQ(script.Left(), 0u);
    EXPECT_EQ(ReadFile(executable_), c.swapped ? kNew : kOld);
    EXPECT_EQ(fs::exists(executable_ + ".previous"), c.swapped);
    // Nothing is left staged, whatever happened.
    if (fs::exists(dir_.file("data/updates"))) {
      EXPECT_TRUE(fs::is_empty(dir_.file("data/updates")));
    }
    for (const auto& r : script.Sent()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_FALSE(r.body.has_value());
    }
    if (c.swapped) {
      EXPECT_EQ(logged().back(),
                "Tessaron update 2.0.0 swapped in for 1.0.0; exiting so that the service manager "
                "starts it");
      ASSERT_EQ(::rename((executable_ + ".previous").c_str(), executable_.c_str()), 0);
    }
  }
}

TEST_F(CheckerTest, DownloadsAreBoundedByTheirLimits) {
  const Release release;
  HttpScript script(plus(published(release), {{.url = kArtifactURL, .body = kNew}}));
  Checker under = checker(script);
  ASSERT_EQ(outcome(under.Check(base::Context::Background())), "restarting");
  const auto sent = script.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bodyLimit, kManifestLimit);
  EXPECT_EQ(sent[1].bodyLimit, kSignatureLimit);
  EXPECT_EQ(sent[2].bodyLimit, kArtifactLimit);
  // Only the artifact is streamed, to its file in the staging directory.
  EXPECT_FALSE(sent[0].streamed);
  EXPECT_FALSE(sent[1].streamed);
  EXPECT_TRUE(sent[2].streamed);
}

// The artifact goes to its file as it arrives: one byte past the limit ends
// the download, and nothing of it stays.
TEST_F(CheckerTest, ArtifactPastItsLimitIsRefused) {
  HttpScript script(plus(published(Release{}),
                         {{.url = kArtifactURL, .body = kNew, .padTo = kArtifactLimit + 1}}));
  Checker under = checker(script);
  EXPECT_EQ(outcome(under.Check(base::Context::Background())),
            "download Tessaron update: response exceeded size limit");
  EXPECT_EQ(ReadFile(executable_), kOld);
  EXPECT_TRUE(fs::is_empty(dir_.file("data/updates")));
}

// A release whose executable is not what the manifest says is refused once
// and not downloaded again by the same checker, however the digest is written.
TEST_F(CheckerTest, RefusedReleaseIsNotFetchedAgain) {
  const std::string liar = "#!/bin/sh\necho 3.0.0\n";
  Release refused{.bytes = liar};
  HttpScript script(plus(published(refused), {{.url = kArtifactURL, .body = liar}}));
  Checker under = checker(script);
  const auto first = under.Check(base::Context::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(ErrUpdateRefused()));
  EXPECT_EQ(first.error().message(),
            "Tessaron update 2.0.0 refused: its executable reports version \"3.0.0\"");

  refused.digest = " " + upper(sha256Hex(liar)) + " ";
  script.Then(published(refused));
  EXPECT_EQ(outcome(under.Check(base::Context::Background())), "up to date");
  EXPECT_EQ(script.Left(), 0u);

  // Another release is fetched as usual.
  const Release next{.version = "2.0.1", .bytes = "#!/bin/sh\necho 2.0.1\n"};
  script.Then(plus(published(next), {{.url = kArtifactURL, .body = next.bytes}}));
  EXPECT_EQ(outcome(under.Check(base::Context::Background())), "restarting");
  EXPECT_EQ(script.Left(), 0u);
  EXPECT_EQ(ReadFile(executable_), next.bytes);
}

// The release that the rollback helper kept as "<executable>.failed" is left
// alone; one that cannot be read does not hold back the update.
TEST_F(CheckerTest, RolledBackRelease) {
  const Release release;
  HttpScript script(published(release));
  Checker under = checker(script);
  dir_.write("bin/tessaron.failed", kNew);
  EXPECT_EQ(outcome(under.Check(base::Context::Background())), "up to date");
  EXPECT_EQ(script.Left(), 0u);
  EXPECT_EQ(ReadFile(executable_), kOld);
  EXPECT_EQ(logged(),
            std::vector<std::string>{
                "Tessaron update 2.0.0 was rolled back on this machine; not applying it"});

  // Once logged, not again; then the kept file becomes unreadable.
  script.Then(published(release));
  EXPECT_EQ(outcome(under.Check(base::Context::Background())), "up to date");
  EXPECT_EQ(logged().size(), 1u);
  fs::remove(executable_ + ".failed");
  fs::create_directory(executable_ + ".failed");
  script.Then(plus(published(release), {{.url = kArtifactURL, .body = kNew}}));
  EXPECT_EQ(outcome(under.Check(base::Context::Background())), "restarting");
  EXPECT_EQ(script.Left(), 0u);
  EXPECT_EQ(ReadFile(executable_), kNew);
  EXPECT_EQ(logged().back(),
            "Tessaron update 2.0.0 swapped in for 1.0.0; exiting so that the service manager "
            "starts it");
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "check rolled-back Tessaron update: read " + executable_ +
                          ".failed: not a regular file; applying 2.0.0 all the same");
}

}  // namespace
}  // namespace tessaron::updater
