#include "internal/base/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tessaron::base {
namespace {

using testsupport::TempDir;

// nobody's id on Debian: a user other than root and the tests' own.
constexpr uid_t kOtherUser = 65534;

TEST(LockDirectory, OneHolderAtATimeAndReleasedWithTheDescriptor) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string file = dir + "/tessaron.lock";
  auto first = LockDirectory(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);  // not handed to executed programs
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A second open descriptor is refused even in the same process.
  auto second = LockDirectory(dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockHeld()));
  EXPECT_EQ(second.error().message(), "lock " + file + ": Resource temporarily unavailable");
  // Taking the directory itself no longer stands in the way.
  {
    const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    EXPECT_EQ(::flock(raw, LOCK_EX | LOCK_NB), 0);
    ::close(raw);
  }

  first->Reset();
  // The file stays, and a loose mode of ours is made private again.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  auto third = LockDirectory(dir);
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LockDirectory, OnlyAnExistingDirectoryAndARegularFileOfOurs) {
  TempDir tmp;
  const std::string file = tmp.write("file", "x");
  std::filesystem::create_directories(tmp.file("linked"));
  std::filesystem::create_symlink(tmp.file("elsewhere"), tmp.file("linked/tessaron.lock"));
  std::filesystem::create_directories(tmp.file("fifo"));
  ASSERT_EQ(::mkfifo(tmp.file("fifo/tessaron.lock").c_str(), 0600), 0);
  struct Case {
    std::string dir;
    std::string want;
    bool missing;
  } cases[] = {
      {tmp.file("missing"),
       "open " + tmp.file("missing") + "/tessaron.lock: No such file or directory", true},
      {file, "open " + file + "/tessaron.lock: Not a directory", false},
      {tmp.file("linked"),
       "open " + tmp.file("linked") + "/tessaron.lock: Too many levels of symbolic links", false},
      {tmp.file("fifo"), "insecure file " + tmp.file("fifo") + "/tessaron.lock: not a regular file",
       false},
  };
  for (const auto& c : cases) {
    auto lock = LockDirectory(c.dir);
    ASSERT_FALSE(lock) << c.dir;
    EXPECT_EQ(lock.error().message(), c.want);
    EXPECT_EQ(lock.error().Is(ErrNotExist()), c.missing) << c.dir;
    EXPECT_FALSE(lock.error().Is(ErrLockHeld())) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere")));
}

// The exit status of a child that drops to kOtherUser and runs body.
template <class Body>
int asOtherUser(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(LockDirectory, AnotherUserCannotTakeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir tmp;
  const std::string dir = tmp.file("data");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // anyone may read it
  {
    auto lock = LockDirectory(dir);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  // Not held now: the other user cannot take it even so.
  const std::string file = dir + "/tessaron.lock";
  EXPECT_EQ(asOtherUser([&] {
              const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd >= 0) return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 2;
              return errno == EACCES ? 0 : 3;
            }),
            0);
  EXPECT_EQ(asOtherUser([&] {
              auto lock = LockDirectory(dir);
              return !lock && lock.error().message() == "open " + file + ": Permission denied" ? 0
                                                                                               : 1;
            }),
            0);
  // And the agent still can.
  auto lock = LockDirectory(dir);
  EXPECT_TRUE(lock) << lock.error().message();

  // A lock file that another user made is refused, not shared.
  lock->Reset();
  ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  auto refused = LockDirectory(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "insecure file " + file + ": owned by another user (mode 0600, owner nobody)");
}

}  // namespace
}  // namespace tessaron::base
