#include "internal/base/directory_lock.h"

#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tessaron::base {
namespace {

using testsupport::TempDir;

TEST(LockDirectory, OneHolderAtATimeAndReleasedWithTheDescriptor) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  auto first = LockDirectory(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);  // not handed to executed programs

  // A second open descriptor is refused even in the same process.
  auto second = LockDirectory(dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockHeld()));
  EXPECT_EQ(second.error().message(), "lock " + dir + ": Resource temporarily unavailable");

  first->Reset();
  auto third = LockDirectory(dir);
  EXPECT_TRUE(third) << third.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // nothing was created inside
}

TEST(LockDirectory, OnlyAnExistingDirectory) {
  TempDir tmp;
  const std::string file = tmp.write("file", "x");
  struct Case {
    std::string dir;
    std::string want;
    bool missing;
  } cases[] = {
      {tmp.file("missing"), "open " + tmp.file("missing") + ": No such file or directory", true},
      {file, "open " + file + ": Not a directory", false},
  };
  for (const auto& c : cases) {
    auto lock = LockDirectory(c.dir);
    ASSERT_FALSE(lock) << c.dir;
    EXPECT_EQ(lock.error().message(), c.want);
    EXPECT_EQ(lock.error().Is(ErrNotExist()), c.missing) << c.dir;
    EXPECT_FALSE(lock.error().Is(ErrLockHeld())) << c.dir;
  }
}

}  // namespace
}  // namespace tessaron::base
