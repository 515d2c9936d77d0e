#include "internal/signing/pem.h"

#include <cstddef>

#include "internal/base/base64.h"

namespace tessaron::signing {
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

// RFC 7468: printable characters other than '-', single '-' or spaces
// between them, none at either end; the empty label is allowed.
bool validLabel(std::string_view label) {
  bool previousSeparator = true;  // no separator at the start
  for (char c : label) {
    const bool separator = c == '-' || c == ' ';
    if (separator && previousSeparator) return false;
    if (!separator && (c < 0x21 || c > 0x7E)) return false;
    previousSeparator = separator;
  }
  return label.empty() || !previousSeparator;
}

// The label of a boundary line "<word><label>-----" with optional trailing blanks.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view word) {
  if (!line.starts_with(word)) return std::nullopt;
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  if (line.size() < word.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  const std::string_view label = line.substr(word.size(), line.size() - word.size() - kDashes.size());
  if (!validLabel(label)) return std::nullopt;
  return label;
}

// The block whose BEGIN line ends at bodyStart, if it is well-formed.
std::optional<std::string> blockAt(std::string_view text, std::size_t bodyStart, std::string_view label) {
  std::string body;
  for (std::size_t pos = bodyStart; pos < text.size();) {
    const Line line = lineAt(text, pos);
    pos = line.next;
    if (line.text.starts_with(kDashes)) {
      // The END line, or another boundary that leaves this block unfinished.
      const auto endLabel = boundaryLabel(line.text, kEndLine);
      if (!endLabel || *endLabel != label) return std::nullopt;
      auto bytes = base::Base64Decode(body);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    for (char c : line.text) {
      if (!isBlank(c) && c != '\r' && c != '\v' && c != '\f') body += c;
    }
  }
  return std::nullopt;  // no END line
}

}  // namespace

std::optional<std::string> FirstPemBlock(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = lineAt(text, pos);
    pos = line.next;
    if (const auto label = boundaryLabel(line.text, kBeginLine)) {
      if (auto bytes = blockAt(text, line.next, *label)) return bytes;
    }
  }
  return std::nullopt;
}

std::string EncodePemBlock(std::string_view label, std::string_view der) {
  const std::string text = base::Base64Encode(der);
  std::string block;
  block.append(kBeginLine).append(label).append(kDashes).append("\n");
  for (std::size_t i = 0; i < text.size(); i += 64) block.append(text, i, 64).append("\n");
  block.append(kEndLine).append(label).append(kDashes).append("\n");
  return block;
}

}  // namespace tessaron::signing
