/*
 * Builds small trees in a temporary directory, sets owners and modes on them, and compares the
 * full text of what the checks return, where "" stands for success. Because each walk starts at
 * "/", the directories above the temporary one must pass the checks too, and its path must hold no
 * links, or the expected texts would not match. Tests that give files to another user are skipped
 * unless run as root.
 */
#include "internal/base/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace tessaron::base {
namespace {

namespace fs = std::filesystem;

// A user other than root and than the tests' own: nobody's id on Debian.
constexpr uid_t kOtherUser = 65534;
// The group staff on Debian.
constexpr gid_t kStaff = 50;

using testsupport::errorOf;

// Runs one file through a table of modes and expects the same refusal from CheckTrustedFile and
// ReadTrustedFile, then covers the errors that only the reading call reports.
TEST(CheckTrustedFile, OwnerAndModeBitsNamedInTheRefusal) {
  testsupport::TempDir dir;
  const std::string path = dir.write("file", "x");
  // The group is fixed because the refusals name it. A process that is not root can do this only
  // if it belongs to that group.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), kStaff), 0);
  // Rows with the bit for others set expect no group in the text, even when the group bit is set
  // as well. The 0666 secret shows that the write check speaks before the read check, and 04620
  // that set-id bits are printed.
  struct Case {
    mode_t mode;
    Secrecy secrecy;
    std::string why;  // "" when trusted
  } cases[] = {
      {0600, Secrecy::kSecret, ""},
      {0400, Secrecy::kSecret, ""},
      {0644, Secrecy::kPublic, ""},
      {0755, Secrecy::kPublic, ""},
      {0644, Secrecy::kSecret, "readable by other users (mode 0644)"},
      {0640, Secrecy::kSecret, "readable by other users (mode 0640, group staff)"},
      {0604, Secrecy::kSecret, "readable by other users (mode 0604)"},
      {0664, Secrecy::kPublic, "writable by other users (mode 0664, group staff)"},
      {0602, Secrecy::kPublic, "writable by other users (mode 0602)"},
      {0666, Secrecy::kSecret, "writable by other users (mode 0666)"},
      {04620, Secrecy::kPublic, "writable by other users (mode 4620, group staff)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string want = c.why.empty() ? "" : "insecure file " + path + ": " + c.why;
    EXPECT_EQ(errorOf(CheckTrustedFile(path, c.secrecy)), want) << std::oct << c.mode;
    auto read = ReadTrustedFile(path, c.secrecy);
    // The two-argument ReadTrustedFile adds no context, so its message must equal the refusal word
    // for word.
    EXPECT_EQ(read ? "" : read.error().message(), want) << std::oct << c.mode;
    if (c.why.empty()) {
      EXPECT_EQ(read.value_or(""), "x");
    } else {
      EXPECT_TRUE(read.error().Is(ErrUntrusted()));
    }
  }
  // Missing or unreadable files are reported by whoever reads them.
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("missing"), Secrecy::kSecret)), "");
  // Opening a directory as a file gives EISDIR, which is not of kind ErrUntrusted(), so
  // CheckTrustedFile stays silent. The read further down reports it.
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.path().string(), Secrecy::kSecret)), "");
  auto missing = ReadTrustedFile(dir.file("missing"), Secrecy::kPublic);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("missing") + ": No such file or directory");
  auto directory = ReadTrustedFile(dir.path().string(), Secrecy::kPublic);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path().string() + ": Is a directory");
  // Nothing opens the other end, so without O_NONBLOCK the open for reading would wait for a
  // writer. The fstat that follows then finds it is no regular file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = ReadTrustedFile(dir.file("fifo"), Secrecy::kPublic);  // returns at once
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "read " + dir.file("fifo") + ": not a regular file");
}

// Covers relative, absolute, chained, directory and looping links, and shows that refusals name
// the resolved path and not the link.
TEST(CheckTrustedFile, LinksAreFollowedOneComponentAtATime) {
  testsupport::TempDir dir;
  const std::string target = dir.write("real/target", "x");
  fs::create_directories(dir.file("links"));
  fs::create_symlink("../real/target", dir.file("links/relative"));
  // An absolute target sends the walk back to "/", and what it finds there is a second link, so
  // this one name takes two links to reach the file.
  fs::create_symlink(dir.file("links/relative"), dir.file("links/absolute"));
  fs::create_directory_symlink("../real", dir.file("links/folder"));
  // Points to itself: each step puts the same name back in the queue until the link limit ends the
  // walk.
  fs::create_symlink("loop", dir.file("links/loop"));
  for (const char* link : {"links/relative", "links/absolute", "links/folder/target",
                           "links/../links/./folder/target"}) {
    auto file = OpenTrustedFile(dir.file(link), Secrecy::kPublic);
    ASSERT_TRUE(file) << link << ": " << file.error().message();
    // However it was reached, resolved must be the one real path, with "..", "." and the link
    // names gone.
    EXPECT_EQ(file->resolved, target) << link;
  }
  // What is judged is what the link leads to, and the refusal names it.
  ASSERT_EQ(::chmod(dir.file("real").c_str(), 0777), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("links/absolute"), Secrecy::kPublic)),
            "insecure directory " + dir.file("real") + ": writable by other users (mode 0777)");
  // Has to be undone before the file is tried: directories are checked on the way down, so the
  // refusal would still name "real".
  ASSERT_EQ(::chmod(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("links/folder/target"), Secrecy::kPublic)),
            "insecure file " + target + ": writable by other users (mode 0666)");
  // Too many links is an ordinary error, not a refusal, and names the path as it was asked for.
  auto loop = ReadTrustedFile(dir.file("links/loop"), Secrecy::kPublic);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(),
            "open " + dir.file("links/loop") + ": Too many levels of symbolic links");
}

// Changes the owner of a file, a directory and a link in turn, and checks that root's sticky
// directory passes while the same mode under another owner does not.
TEST(CheckTrustedOwner, AnotherUsersFileDirectoryOrLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir dir;
  const std::string file = dir.write("file", "x");
  ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(file, Secrecy::kPublic)),
            "insecure file " + file + ": owned by another user (mode 0644, owner nobody)");
  // "data" is left out on purpose: the walk must refuse at "a" before it could end quietly at the
  // missing name.
  fs::create_directories(dir.file("a/b"));
  ASSERT_EQ(::chown(dir.file("a").c_str(), kOtherUser, kOtherUser), 0);
  // Set explicitly because the refusal prints the mode, which would otherwise depend on the umask.
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0755), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))),
            "insecure directory " + dir.file("a") + ": owned by another user (mode 0755, owner " +
                "nobody)");
  // Sticky and world-writable is fine only when root owns it.
  ASSERT_EQ(::chown(dir.file("a").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 01777), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))), "");
  // There others may make links, and a link of theirs is not followed.
  const std::string mine = dir.write("mine.json", "{}");
  fs::create_symlink(mine, dir.file("a/theirs"));
  // lchown changes the link itself, where chown would change mine.json. The file stays ours, so
  // only the link's owner can cause the refusal.
  ASSERT_EQ(::lchown(dir.file("a/theirs").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("a/theirs"), Secrecy::kPublic)),
            "insecure link " + dir.file("a/theirs") + ": owned by another user (mode 0777, owner " +
                "nobody)");
  ASSERT_EQ(::lchown(dir.file("a/theirs").c_str(), 0, 0), 0);
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("a/theirs"), Secrecy::kPublic)), "");
  // The mode is still 01777; the owner alone turns the result around, since it is checked before
  // the sticky bit.
  ASSERT_EQ(::chown(dir.file("a").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/b/data"))),
            "insecure directory " + dir.file("a") + ": owned by another user (mode 1777, owner " +
                "nobody)");
}

// Nothing is wrong with "etc" or with the link in it; the fault lies in the middle of the path the
// link leads to. Only "home/user" changes hands, while "data" below it remains root's, so checking
// just the two ends would miss it.
TEST(CheckTrustedOwner, ADataDirectoryReachedThroughALinkIntoAUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  testsupport::TempDir dir;
  fs::create_directories(dir.file("home/user/data"));
  ASSERT_EQ(::chown(dir.file("home/user").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_directories(dir.file("etc"));
  fs::create_directory_symlink(dir.file("home/user/data"), dir.file("etc/data"));
  const std::string want = "insecure directory " + dir.file("home/user") +
                           ": owned by another user (mode 0755, owner nobody)";
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("etc/data"))), want);
  // Also for a data directory that is not made yet below it, and for a file there.
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("etc/data/new"))), want);
  dir.write("home/user/data/state.json", "{}");
  EXPECT_EQ(errorOf(CheckTrustedFile(dir.file("etc/data/state.json"), Secrecy::kPublic)), want);
}

// Varies the mode of the directory or of one above it, then tries missing directories, a file in
// the way and a relative path.
TEST(CheckTrustedDirectory, TheDirectoryAndEveryOneAboveIt) {
  testsupport::TempDir dir;
  fs::create_directories(dir.file("a/b/data"));
  const std::string data = dir.file("a/b/data");
  ASSERT_EQ(::chown(dir.file("a").c_str(), ::geteuid(), kStaff), 0);
  // chmodPath is what changes; the path checked is "data" in every row. In the sticky row "a"
  // belongs to whoever runs the tests, so it passes only when that is root.
  struct Case {
    const char* name;
    std::string chmodPath;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"all private", data, 0700, ""},
      {"group may read and enter", data, 0750, ""},
      {"data directory writable by all", data, 0777,
       "insecure directory " + data + ": writable by other users (mode 0777)"},
      {"a parent writable by its group", dir.file("a"), 02775,
       "insecure directory " + dir.file("a") +
           ": writable by other users (mode 2775, group staff)"},
      {"a parent writable by all", dir.file("a"), 0777,
       "insecure directory " + dir.file("a") + ": writable by other users (mode 0777)"},
      {"a parent sticky and writable by all, owned by root", dir.file("a"), 01777,
       ::geteuid() == 0
           ? ""
           : "insecure directory " + dir.file("a") + ": writable by other users (mode 1777)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), c.mode), 0) << c.name;
    EXPECT_EQ(errorOf(CheckTrustedDirectory(data)), c.want) << c.name;
    // Back to 0700, so that each row differs from a passing tree in one mode only.
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), 0700), 0) << c.name;
  }
  // Missing directories are made later by the agent; those above are checked.
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0777), 0);
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/missing/data"))),
            "insecure directory " + dir.file("a") + ": writable by other users (mode 0777)");
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0700), 0);
  // A file in the way is left for whoever makes the directory.
  dir.write("a/file", "x");
  // The walk stops at "file" with "data" still pending and returns an empty result, not ENOTDIR as
  // it would for a file target.
  EXPECT_EQ(errorOf(CheckTrustedDirectory(dir.file("a/file/data"))), "");
  // A relative path is taken from the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.file("a"));
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  // The refusal shows the absolute path without the ".", so the working directory was put in front
  // and walked as well.
  EXPECT_EQ(errorOf(CheckTrustedDirectory("b/./data")),
            "insecure directory " + data + ": writable by other users (mode 0777)");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tessaron::base
