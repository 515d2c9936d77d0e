// Recognising the release that the rollback helper kept as
// "<executable>.failed", on real files; the log goes to a file.
#include "internal/updater/rolled_back.h"
#include "internal/control/signing_string.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::updater {
namespace {

using testsupport::errorOf;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr std::string_view kFailed = "#!/bin/sh\nexit 1\n";
constexpr std::string_view kOther = "#!/bin/sh\nexit 2\n";  // same size, other bytes

using control::sha256Hex;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class RolledBack : public ::testing::Test {
 protected:
  // The messages logged so far, one per line, without the prefix and time.
  std::vector<std::string> logged() {
    std::vector<std::string> messages;
    const std::string text = ReadFile(log_);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // "tessaron: YYYY/MM/DD HH:MM:SS <message>"
      EXPECT_TRUE(line.starts_with("tessaron: ")) << line;
      messages.push_back(line.size() > 30 ? line.substr(30) : line);
    }
    return messages;
  }

  bool isRolledBack(std::string_view version, std::string_view digest) {
    auto got = release_.IsRolledBack(executable_, version, digest);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(false);
  }

  TempDir dir_;
  const std::string executable_ = dir_.write("bin/tessaron", "the running agent");
  const std::string failed_ = executable_ + ".failed";
  const std::string log_ = dir_.write("log", "");
  base::Fd logFd_{::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  RolledBackRelease release_{std::make_shared<const base::Logger>(logFd_.get())};
};

TEST_F(RolledBack, OnlyTheReleaseKeptAsFailedIsSkippedAndLoggedOncePerVersion) {
  const std::string message =
      "Tessaron update 0.2.0 was rolled back on this machine; not applying it";
  // No .failed file: nothing is skipped.
  EXPECT_FALSE(isRolledBack("0.2.0", sha256Hex(kFailed)));

  dir_.write("bin/tessaron.failed", kFailed);
  EXPECT_FALSE(isRolledBack("0.3.0", sha256Hex(kOther)));
  EXPECT_FALSE(isRolledBack("0.3.0", sha256Hex(kFailed) + "0"));
  EXPECT_EQ(logged(), std::vector<std::string>{});

  // Two checks of the same release: skipped both times, logged once; the
  // digest is compared as the staging check compares it.
  EXPECT_TRUE(isRolledBack("0.2.0", sha256Hex(kFailed)));
  EXPECT_TRUE(isRolledBack("0.2.0", " " + upper(sha256Hex(kFailed)) + "\n"));
  EXPECT_EQ(logged(), std::vector<std::string>{message});

  // The same bytes published again under another version are logged for it.
  EXPECT_TRUE(isRolledBack("v0.2.1", sha256Hex(kFailed)));
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          message, "Tessaron update v0.2.1 was rolled back on this machine; not applying it"}));

  // Another release rolled back later replaces the file: the old one is no
  // longer skipped, the new one is.
  ASSERT_EQ(::unlink(failed_.c_str()), 0);
  dir_.write("bin/tessaron.failed", kOther);
  EXPECT_FALSE(isRolledBack("0.2.0", sha256Hex(kFailed)));
  EXPECT_TRUE(isRolledBack("0.3.0", sha256Hex(kOther)));

  // A removed file skips nothing any more.
  ASSERT_EQ(::unlink(failed_.c_str()), 0);
  EXPECT_FALSE(isRolledBack("0.3.0", sha256Hex(kOther)));
  EXPECT_EQ(logged().size(), 3u);
}

// The digest is read again only when the file's identity changes: content
// rewritten in place with the size and modification time kept is not seen,
// any change of the modification time is.
TEST_F(RolledBack, DigestIsRememberedByFileIdentity) {
  dir_.write("bin/tessaron.failed", kFailed);
  struct stat before {};
  ASSERT_EQ(::stat(failed_.c_str(), &before), 0);
  EXPECT_TRUE(isRolledBack("0.2.0", sha256Hex(kFailed)));

  dir_.write("bin/tessaron.failed", kOther);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, failed_.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(failed_.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(isRolledBack("0.2.0", sha256Hex(kFailed)));
  EXPECT_FALSE(isRolledBack("0.3.0", sha256Hex(kOther)));

  timespec later[2] = {before.st_atim, before.st_mtim};
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, failed_.c_str(), later, 0), 0);
  EXPECT_FALSE(isRolledBack("0.2.0", sha256Hex(kFailed)));
  EXPECT_TRUE(isRolledBack("0.3.0", sha256Hex(kOther)));
}

TEST_F(RolledBack, AFailedNameThatIsNoRegularFileIsAnError) {
  ASSERT_EQ(::mkdir(failed_.c_str(), 0700), 0);
  EXPECT_EQ(errorOf(release_.IsRolledBack(executable_, "0.2.0", sha256Hex(kFailed))),
            "read " + failed_ + ": not a regular file");
  ASSERT_EQ(::rmdir(failed_.c_str()), 0);
  // A FIFO without a writer does not hold the check.
  ASSERT_EQ(::mkfifo(failed_.c_str(), 0600), 0);
  EXPECT_EQ(errorOf(release_.IsRolledBack(executable_, "0.2.0", sha256Hex(kFailed))),
            "read " + failed_ + ": not a regular file");
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST(RolledBackWithoutLogger, SkipsWithoutLogging) {
  TempDir dir;
  const std::string executable = dir.write("tessaron", "agent");
  dir.write("tessaron.failed", kFailed);
  RolledBackRelease release(nullptr);
  auto got = release.IsRolledBack(executable, "0.2.0", sha256Hex(kFailed));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace tessaron::updater
