#include "internal/executor/limited_buffer.h"

#include <algorithm>

namespace tessaron::executor {

std::size_t limitedBuffer::Write(std::string_view p) {
  total += static_cast<int64_t>(p.size());
  int64_t room = limit - static_cast<int64_t>(buffer.size());
  if (room <= 0) return p.size();
  std::size_t take = std::min(p.size(), static_cast<std::size_t>(room));
  std::size_t need = buffer.size() + take;
  if (need > buffer.capacity()) {
    // Grow geometrically but never beyond the limit, so a full buffer holds
    // no more memory than the limit.
    std::size_t cap = std::max(need, buffer.capacity() * 2);
    buffer.reserve(std::min(cap, static_cast<std::size_t>(limit)));
  }
  buffer.append(p.substr(0, take));
  return p.size();
}

std::string limitedBuffer::String() const {
  if (total <= limit) return buffer;
  return buffer + "\n[output truncated after " + std::to_string(limit) + " bytes]";
}

}  // namespace tessaron::executor
