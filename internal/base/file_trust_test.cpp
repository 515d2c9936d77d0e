#include "internal/base/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tessaron::base {
namespace {

namespace fs = std::filesystem;

// A user other than root and than the tests' own: nobody's id on Debian.
constexpr uid_t kOtherUser = 65534;

std::string errorOf(const Status& s) { return s ? "" : s.error().message(); }

TEST(CheckTrustedFile, OwnerAndModeBits) {
  testsupport::TempDir dir;
  const std::string path = dir.write("file", "x");
  struct Case {
    mode_t mode;
    Secrecy secrecy;
    const char* why;  // "" when trusted
  } cases[] = {
      {0600, Secrecy::kSecret, ""},
      {0400, Secrecy::kSecret, ""},
      {0644, Secrecy::kPublic, ""},
      {0755, Secrecy::kPublic, ""},
      {0644, Secrecy::kSecret, "readable by other users"},
      {0640, Secrecy::kSecret, "readable by other users"},
      {0604, Secrecy::kSecret, "readable by other users"},
      {0664, Secrecy::kPublic, "writable by other users"},
      {0602, Secrecy::kPublic, "writable by other users"},
      {0666, Secrecy::kSecret, "writable by other users"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string want = *c.why ? "insecure file " + path + ": " + c.why : "";
    EXPECT_EQ(errorOf(CheckTrustedFile(path, c.secrecy)), want) << std::oct << c.mode;
  }
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("missing"), Secrecy::kSecret)), "");
}

TEST(CheckTrustedFile, ALinkIsJudgedByWhatItLeadsTo) {
  testsupport::TempDir dir;
  const std::string target = dir.write("target", "x");
  fs::create_symlink(target, dir.file("link"));
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("link"), Secrecy::kPublic)),
            "insecure file " + dir.file("link") + ": writable by other users");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("link"), Secrecy::kPublic)), "");
}

TEST(CheckTrustedOwner, AnotherUsersFileOrDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir dir;
  const std::string file = dir.write("file", "x");
  ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(file, Secrecy::kPublic)),
            "insecure file " + file + ": owned by another user");
  fs::create_directories(dir.file("a/b"));
  ASSERT_EQ(::chown(dir.file("a").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))),
            "insecure directory " + dir.file("a") + ": owned by another user");
  // Sticky and world-writable is fine only when root owns it.
  ASSERT_EQ(::chown(dir.file("a").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 01777), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))), "");
  ASSERT_EQ(::chown(dir.file("a").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))),
            "insecure directory " + dir.file("a") + ": owned by another user");
}

TEST(CheckTrustedDirectory, TheDirectoryAndEveryOneAboveIt) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("a/b/data"));
  const std::string data = dir.file("a/b/data");
  struct Case {
    const char* name;
    std::string chmodPath;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"all private", data, 0700, ""},
      {"group may read and enter", data, 0750, ""},
      {"data directory writable by all", data, 0777,
       "insecure directory " + data + ": writable by other users"},
      {"data directory writable by its group", data, 0770,
       "insecure directory " + data + ": writable by other users"},
      {"a parent writable by all", dir.file("a"), 0777,
       "insecure directory " + dir.file("a") + ": writable by other users"},
      {"a parent sticky and writable by all, owned by root", dir.file("a"), 01777,
       ::geteuid() == 0 ? "" : "insecure directory " + dir.file("a") + ": writable by other users"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), c.mode), 0) << c.name;
    EXPECT_EQ(errorOf(CheckTrustedDirectory(data)), c.want) << c.name;
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), 0700), 0) << c.name;
  }
  // Missing directories are made later by the agent; those above are checked.
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0777), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/missing/data"))),
            "insecure directory " + dir.file("a") + ": writable by other users");
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0700), 0);
  // A relative path is taken from the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.file("a"));
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory("b/./data")),
            "insecure directory " + data + ": writable by other users");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tessaron::base
