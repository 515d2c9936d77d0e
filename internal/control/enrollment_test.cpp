// The decisions of EnsureIdentity that need no control plane: when it must not
// enrol, and that a failed enrolment leaves nothing behind. The control plane
// URL points at a closed loopback port, so any attempt to enrol would show up
// as an "enroll tessaron: " error.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/control/enrollment.h"
#include "tests/support/control_material.h"
#include "tests/support/temp_dir.h"

namespace tessaron::control {
namespace {

using testsupport::TempDir;

config::Config configIn(const TempDir& tmp, std::string token) {
  config::Config c;
  c.ControlPlaneURL = "https://127.0.0.1:1/";
  c.VMID = "vm-1";
  c.EnrollmentToken = std::move(token);
  c.SigningPublicKeyPath = "/k.pem";
  c.DataDirectory = tmp.file("data");
  c.RequestTimeoutSeconds = 5;
  return c;
}

std::string ensure(const TempDir& tmp, const config::Config& c) {
  auto identity = EnsureIdentity(base::Context::Background(), c, tmp.file("config.json"), "1.0.0");
  return identity ? "agent " + (*identity)->AgentID() : identity.error().message();
}

TEST(EnsureIdentity, StoredIdentityIsUsedAsItIs) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 12, "agent-stored", "data");
  EXPECT_EQ(ensure(tmp, configIn(tmp, "token")), "agent agent-stored");
}

TEST(EnsureIdentity, BrokenStoredIdentityIsNotReplaced) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"agent_id":"","private_key_path":"/k","request_counter":0})",
       "stored identity is incomplete"},
      {"{", "parse identity: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("data/identity.json", c.content);
    EXPECT_TRUE(ensure(tmp, configIn(tmp, "token")).starts_with(c.want)) << c.content;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("data/agent.key")));
  }
}

TEST(EnsureIdentity, NoTokenNoEnrolment) {
  TempDir tmp;
  EXPECT_EQ(ensure(tmp, configIn(tmp, "")), "agent is not enrolled and enrollment_token is empty");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("data")));
}

TEST(EnsureIdentity, FailedExchangeWritesNothing) {
  TempDir tmp;
  const std::string message = ensure(tmp, configIn(tmp, "token"));
  EXPECT_TRUE(
      message.starts_with("enroll tessaron: POST https://127.0.0.1:1/api/v1/tessaron/enrollment: "))
      << message;
  // The data directory was made and proved writable before the request; the
  // proof left nothing in it.
  EXPECT_EQ(std::filesystem::status(tmp.file("data")).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("data")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config.json")));

  config::Config badRoots = configIn(tmp, "token");
  badRoots.RootCAPath = tmp.write("roots.pem", "none");
  EXPECT_EQ(ensure(tmp, badRoots), "root_ca_path did not contain a valid certificate");
}

// A data directory that cannot keep the identity is found before the request
// would spend the token: the message is not an "enroll tessaron: " one.
TEST(EnsureIdentity, UnusableDataDirectoryIsFoundBeforeAnyRequest) {
  TempDir tmp;
  std::filesystem::create_directory_symlink(tmp.file("missing/target"), tmp.file("dangling"));
  const std::string sysfs = "/sys/kernel";  // refuses new files, also to root
  struct Case {
    std::string dir;
    std::string token;
    std::string want;
  } cases[] = {
      // A name taken by a link to nowhere: the directory cannot be created.
      {tmp.file("dangling"), "token",
       "save private key: mkdir " + tmp.file("dangling") + ": File exists"},
      {tmp.file("dangling/data"), "token",
       "save private key: mkdir " + tmp.file("dangling") + ": File exists"},
      {sysfs, "token",
       "save private key: create temporary file in " + sysfs + ": Permission denied"},
      // Without a token that is what is reported, as before.
      {tmp.file("dangling"), "", "agent is not enrolled and enrollment_token is empty"},
      {sysfs, "", "agent is not enrolled and enrollment_token is empty"},
  };
  for (const auto& c : cases) {
    config::Config config = configIn(tmp, c.token);
    config.DataDirectory = c.dir;
    EXPECT_EQ(ensure(tmp, config), c.want) << c.dir;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("missing"))) << c.dir;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("config.json"))) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(sysfs + "/agent.key"));
}

}  // namespace
}  // namespace tessaron::control
