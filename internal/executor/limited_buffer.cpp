#include "internal/executor/limited_buffer.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace tessaron::executor {

namespace {
// Enough for the truncation note with any 64-bit limit.
constexpr std::size_t kNoteRoom = 64;
constexpr std::size_t kFirstBlock = 64 * 1024;
}  // namespace

std::size_t limitedBuffer::Write(std::string_view p) {
  total_ += static_cast<int64_t>(p.size());
  int64_t room = limit_ - static_cast<int64_t>(buffer_.size());
  if (room <= 0) return p.size();
  std::size_t take = std::min(p.size(), static_cast<std::size_t>(room));
  grow(take);
  buffer_.append(p.substr(0, take));
  return p.size();
}

ssize_t limitedBuffer::readFrom(int fd, std::size_t max) {
  std::size_t room =
      static_cast<std::size_t>(std::max<int64_t>(limit_ - static_cast<int64_t>(buffer_.size()), 0));
  std::size_t want = std::min(max, room);
  // Within the first block, read no more than it has left: asking for a whole
  // chunk past it would make grow() reserve the entire limit for a step that
  // printed a few lines and then read again.
  if (buffer_.size() < kFirstBlock) want = std::min(want, kFirstBlock - buffer_.size());
  grow(want);
  std::size_t held = buffer_.size();
  ssize_t got = -1;
  int err = 0;
  buffer_.resize_and_overwrite(held + want, [&](char* data, std::size_t) {
    got = ::read(fd, data + held, want);
    err = errno;
    return held + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
  });
  if (got > 0) total_ += got;
  errno = err;
  return got;
}

void limitedBuffer::grow(std::size_t n) {
  std::size_t need = buffer_.size() + n;
  if (need <= buffer_.capacity()) return;
  // Two steps: a small buffer for the common short output, then at once the
  // whole limit plus room for the note. Pages of the large block are only
  // touched as bytes arrive, so memory still follows the output; growing in
  // one step leaves no freed intermediate blocks behind and no copy beyond
  // the first 64 KiB, and the note is appended without another reallocation.
  std::size_t most = static_cast<std::size_t>(limit_) + kNoteRoom;
  std::size_t cap = need <= kFirstBlock ? kFirstBlock : most;
  buffer_.reserve(std::min(std::max(cap, need), most));
}

std::string limitedBuffer::note() const {
  if (total_ <= limit_) return "";
  return "\n[output truncated after " + std::to_string(limit_) + " bytes]";
}

std::string limitedBuffer::String() const { return buffer_ + note(); }

std::string limitedBuffer::takeString() {
  std::string text = std::move(buffer_);
  buffer_.clear();
  text.append(note());
  return text;
}

}  // namespace tessaron::executor
