#include <string>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

namespace tessaron::agent {
namespace {

TEST(Sanitize, DropsNulBytesAndCutsAt64KiB) {
  const std::string note = "\n[report output truncated]";
  const std::string exact(65536, 'a');
  const std::string over = exact + "b";
  // A two-byte character across the cut: only its first byte is kept.
  const std::string split = std::string(65535, 'a') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "line 1\nline 2", "line 1\nline 2"},
      {"nul bytes", std::string("a\0b\0\0c", 6), "abc"},
      {"exactly 65536 bytes", exact, exact},
      {"one byte more", over, exact + note},
      {"cut inside a character", split, std::string(65535, 'a') + "\xC3" + note},
      // NUL bytes are removed before the length is counted.
      {"65536 bytes after removing nul", exact + std::string(10, '\0'), exact},
  };
  for (const Case& c : cases) {
    const std::string got = sanitize(c.text);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
  }
  EXPECT_EQ(sanitize(over).size(), 65562u);
}

}  // namespace
}  // namespace tessaron::agent
