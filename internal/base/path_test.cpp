#include "internal/base/path.h"

#include <string_view>

#include <gtest/gtest.h>

namespace tessaron::base {
namespace {

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"/a//b/", "/a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/etc/x/../data", "/etc/data"},
      {"a/.../b", "a/.../b"},  // only "." and ".." are special
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

TEST(JoinPath, CleansTheJoinedPath) {
  EXPECT_EQ(JoinPath("/var/lib/x", "identity.json"), "/var/lib/x/identity.json");
  EXPECT_EQ(JoinPath("/var/lib/x/", "./agent.key"), "/var/lib/x/agent.key");
  EXPECT_EQ(JoinPath("data", "../other"), "other");
  EXPECT_EQ(JoinPath(".", "f"), "f");
  EXPECT_EQ(JoinPath("", "f"), "f");  // not "/f"
  EXPECT_EQ(JoinPath("", "/f"), "/f");
}

}  // namespace
}  // namespace tessaron::base
