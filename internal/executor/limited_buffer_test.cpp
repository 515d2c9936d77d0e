#include "internal/executor/limited_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tessaron::executor {
namespace {

TEST(LimitedBufferTest, KeepsUpToTheLimitAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"under the limit", {"abc"}, "abc"},
      {"exactly the limit", {"abcd", "efgh"}, "abcdefgh"},
      {"one past", {"abcdefghi"}, "abcdefgh\n[output truncated after 8 bytes]"},
      {"cut inside a write", {"abcde", "fghij", "k"}, "abcdefgh\n[output truncated after 8 bytes]"},
      {"empty writes past the limit", {"abcdefgh", "", ""}, "abcdefgh"},
      {"one byte after a full buffer",
       {"abcdefgh", "", "i"},
       "abcdefgh\n[output truncated after 8 bytes]"},
      // The cut is by byte, even inside a multi-byte character.
      {"cut inside a character",
       {"abcdefg\u00e9"},
       "abcdefg\xc3\n[output truncated after 8 bytes]"},
  };
  for (const auto& c : cases) {
    limitedBuffer buf(8);
    for (const auto& w : c.writes) EXPECT_EQ(buf.Write(w), w.size()) << c.name;
    EXPECT_EQ(buf.String(), c.want) << c.name;
  }
}

TEST(LimitedBufferTest, DefaultLimitIsOneMebibyteAndTheNoteNamesIt) {
  limitedBuffer buf;
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) buf.Write(chunk);
  EXPECT_TRUE(buf.full());
  EXPECT_EQ(buf.String().size(), 1048576u);  // exactly the limit: no note
  buf.Write("y");
  EXPECT_EQ(buf.String(), std::string(1048576, 'x') + "\n[output truncated after 1048576 bytes]");
}

TEST(LimitedBufferTest, ReadFromStopsAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdefghij", 10), 10);
  limitedBuffer buf(8);
  EXPECT_EQ(buf.readFrom(fds[0], 3), 3);
  EXPECT_EQ(buf.readFrom(fds[0], 64), 5);  // only the room left is read
  EXPECT_TRUE(buf.full());
  EXPECT_EQ(buf.String(), "abcdefgh");
  char rest[4];
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 2);  // the rest stays in the pipe for the caller
  buf.discard(2);                                   // dropped bytes count like written ones
  EXPECT_EQ(buf.takeString(), "abcdefgh\n[output truncated after 8 bytes]");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A step that prints a little and is read again (the drain reads until the
// pipe is empty) keeps a small buffer; the whole limit is taken only once the
// output outgrows the first block.
TEST(LimitedBufferTest, ReadFromHoldsMemoryAfterTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  limitedBuffer buf;
  constexpr std::size_t kChunk = 64 * 1024;
  ASSERT_EQ(::write(fds[1], "a few lines\n", 12), 12);
  EXPECT_EQ(buf.readFrom(fds[0], kChunk), 12);
  EXPECT_EQ(buf.readFrom(fds[0], kChunk), -1);  // nothing more yet
  ASSERT_EQ(::write(fds[1], "more\n", 5), 5);
  EXPECT_EQ(buf.readFrom(fds[0], kChunk), 5);
  EXPECT_LE(buf.capacity(), kChunk);

  // Past the first block: the rest of the output arrives in full.
  std::string big(100 * 1024, 'x');
  std::size_t sent = 0;
  std::size_t kept = 17;
  while (sent < big.size() || kept < 17 + big.size()) {
    if (sent < big.size()) {
      ssize_t w = ::write(fds[1], big.data() + sent, big.size() - sent);
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    ssize_t r = buf.readFrom(fds[0], kChunk);
    if (r > 0) kept += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(buf.String(), "a few lines\nmore\n" + big);
  EXPECT_GT(buf.capacity(), kChunk);
  EXPECT_LE(buf.capacity(), static_cast<std::size_t>(limitedBuffer::kDefaultLimit) + 64);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tessaron::executor
