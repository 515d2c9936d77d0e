/*
 * Prepares report text by dropping its NUL bytes and then cutting what remains at 65536 bytes, so
 * dropped bytes do not count.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

namespace tessaron::agent {
namespace {

constexpr std::size_t kMaxReportTextBytes = 65536;
constexpr std::string_view kTruncatedNote = "\n[report output truncated]";

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxReportTextBytes + kTruncatedNote.size()));
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '\0'; });
  // The note comes on top of the limit: a cut text has 65536 + 26 = 65562 bytes.
  if (out.size() > kMaxReportTextBytes) {
    out.resize(kMaxReportTextBytes);
    out += kTruncatedNote;
  }
  return out;
}

}  // namespace tessaron::agent
