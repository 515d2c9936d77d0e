// New holds the data directory's lock for the agent's life: one agent per data
// directory. The control plane URL points at a closed loopback port; an
// enrolled agent contacts nobody while it is assembled.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "tests/support/control_material.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::agent {
namespace {

using testsupport::TempDir;

// A configuration for the data directory dir, written to tmp/config.json.
std::string writeConfig(const TempDir& tmp, const std::string& dir, const std::string& token) {
  const std::string key = tmp.write("signing.pem", testsupport::signingMaterial().pkixPem);
  return tmp.write("config.json",
                   "{\"control_plane_url\":\"https://127.0.0.1:1/\","
                   "\"vm_id\":\"vm-1\",\"signing_public_key_path\":\"" +
                       key + "\",\"data_directory\":\"" + dir + "\",\"enrollment_token\":\"" +
                       token + "\"}");
}

base::Result<Agent> assemble(const std::string& configPath) {
  return New(base::Context::Background(), configPath, "1.0.0",
             std::make_shared<const base::Logger>(STDERR_FILENO), base::SystemClock());
}

TEST(New, OneAgentPerDataDirectory) {
  TempDir tmp;
  const std::string data = testsupport::writeIdentity(tmp, 7, "agent-1", "data");
  const std::string config = writeConfig(tmp, data, "");
  const std::string identity = testsupport::ReadFile(data + "/identity.json");
  {
    auto first = assemble(config);
    ASSERT_TRUE(first) << first.error().message();
    auto second = assemble(config);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "data directory " + data + " is in use by another tessaron process");
    // The second touched nothing of the first's.
    EXPECT_EQ(testsupport::ReadFile(data + "/identity.json"), identity);
  }
  // Released with the agent that held it.
  auto again = assemble(config);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(New, TheDataDirectoryIsMadeBeforeItIsLocked) {
  TempDir tmp;
  const std::string file = tmp.write("file", "x");
  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      // Made (0700, with parents) and locked; enrolment then fails on its way
      // to the closed port.
      {tmp.file("a/b/data"), "enroll tessaron: "},
      // A file in the way: it cannot hold an identity, and nothing is sent.
      {file, "save private key: mkdir " + file + ": Not a directory"},
      {file + "/data", "save private key: mkdir " + file + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto agent = assemble(writeConfig(tmp, c.dir, "token-1"));
    ASSERT_FALSE(agent) << c.dir;
    EXPECT_TRUE(agent.error().message().starts_with(c.want)) << agent.error().message();
  }
  EXPECT_EQ(std::filesystem::status(tmp.file("a/b/data")).permissions(),
            std::filesystem::perms::owner_all);
}

TEST(New, WithoutIdentityAndTokenNothingIsCreated) {
  TempDir tmp;
  const std::string file = tmp.write("file", "x");
  for (const std::string& dir :
       {tmp.file("a/b/data"), file, file + "/data", tmp.file("link/data")}) {
    std::filesystem::create_directory_symlink(tmp.file("missing/target"), tmp.file("link"));
    auto agent = assemble(writeConfig(tmp, dir, ""));
    ASSERT_FALSE(agent) << dir;
    EXPECT_EQ(agent.error().message(), "agent is not enrolled and enrollment_token is empty")
        << dir;
    std::filesystem::remove(tmp.file("link"));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("a"))) << dir;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("missing"))) << dir;
    EXPECT_EQ(testsupport::ReadFile(file), "x");
  }
}

}  // namespace
}  // namespace tessaron::agent
