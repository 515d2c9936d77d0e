// The output sink of one step: keeps the first bytes up to a limit and counts
// the rest, so that a chatty script is never blocked or failed by the cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tessaron::executor {

// The name is the established one, lower case as it is.
class limitedBuffer {  // NOLINT(readability-identifier-naming)
 public:
  static constexpr int64_t kDefaultLimit = 1 << 20;

  explicit limitedBuffer(int64_t keep = kDefaultLimit) : limit_(keep) {}

  // Counts p and keeps as much of it as still fits; reports all of p as taken.
  // The cut falls on a byte boundary. Memory grows with the kept bytes and
  // never past the limit plus room for the note.
  std::size_t Write(std::string_view p);

  // Write() of what one read() of at most max bytes from fd yields, read
  // straight into the buffer; returns read()'s result (errno set on -1). Only
  // for use while !full().
  ssize_t readFrom(int fd, std::size_t max);

  // Counts n bytes that were dropped without being looked at; only for use
  // once full(), where it has the effect of Write() with n bytes.
  void discard(std::size_t n) { total_ += static_cast<int64_t>(n); }

  // The kept bytes; when more than the limit was offered, followed by
  // "\n[output truncated after <limit> bytes]".
  [[nodiscard]] std::string String() const;
  // String() without a copy: the buffer is moved out and left empty.
  [[nodiscard]] std::string takeString();

  // The bytes of memory the buffer holds: at most 64 KiB while the kept bytes
  // fit in that, at most the limit plus room for the note after.
  [[nodiscard]] std::size_t capacity() const { return buffer_.capacity(); }

  // True once the limit is reached: what comes next is only counted.
  [[nodiscard]] bool full() const { return static_cast<int64_t>(buffer_.size()) >= limit_; }

 private:
  [[nodiscard]] std::string note() const;
  // Makes room for n more kept bytes.
  void grow(std::size_t n);

  std::string buffer_;
  int64_t limit_;
  int64_t total_ = 0;
};

}  // namespace tessaron::executor
