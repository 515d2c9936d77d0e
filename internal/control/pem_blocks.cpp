#include "internal/control/pem_blocks.h"

#include <cstddef>
#include <optional>

#include "internal/base/base64.h"

namespace tessaron::control {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Line {
  std::string_view text;  // without the line break
  std::size_t next;       // where the following line starts
};

Line lineAt(std::string_view s, std::size_t pos) {
  const std::size_t nl = s.find('\n', pos);
  const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::string_view text = s.substr(pos, end - pos);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, nl == std::string_view::npos ? s.size() : nl + 1};
}

// RFC 7468 labels: printable characters other than '-', with single '-' or
// spaces between them and none at either end; the empty label is allowed.
bool validLabel(std::string_view label) {
  bool previousSeparator = true;
  for (char c : label) {
    const bool separator = c == '-' || c == ' ';
    if (separator && previousSeparator) return false;
    if (!separator && (c < 0x21 || c > 0x7E)) return false;
    previousSeparator = separator;
  }
  return label.empty() || !previousSeparator;
}

std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view word) {
  if (!line.starts_with(word)) return std::nullopt;
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  if (line.size() < word.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  const std::string_view label = line.substr(word.size(), line.size() - word.size() - kDashes.size());
  if (!validLabel(label)) return std::nullopt;
  return label;
}

// The block whose BEGIN line ends at bodyStart, and where the text after it
// starts, if the block is well-formed.
std::optional<std::pair<PemBlock, std::size_t>> blockAt(std::string_view text, std::size_t bodyStart,
                                                        std::string_view label) {
  PemBlock block;
  block.label = std::string(label);
  std::string body;
  bool inHeaders = true;
  for (std::size_t pos = bodyStart; pos < text.size();) {
    const Line line = lineAt(text, pos);
    pos = line.next;
    if (line.text.starts_with(kDashes)) {
      const auto endLabel = boundaryLabel(line.text, kEndLine);
      if (!endLabel || *endLabel != label) return std::nullopt;
      auto bytes = base::Base64Decode(body);
      if (!bytes) return std::nullopt;
      block.bytes = std::move(*bytes);
      return std::pair{std::move(block), pos};
    }
    // Header lines ("Proc-Type: 4,ENCRYPTED") come first; base64 never holds
    // a colon, so the first line without one starts the body.
    if (inHeaders && line.text.find(':') != std::string_view::npos) {
      block.hasHeaders = true;
      continue;
    }
    inHeaders = false;
    for (char c : line.text) {
      if (!isBlank(c) && c != '\v' && c != '\f') body += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = lineAt(text, pos);
    pos = line.next;
    const auto label = boundaryLabel(line.text, kBeginLine);
    if (!label) continue;
    if (auto found = blockAt(text, line.next, *label)) {
      blocks.push_back(std::move(found->first));
      pos = found->second;
    }
  }
  return blocks;
}

}  // namespace tessaron::control
