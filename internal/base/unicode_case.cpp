#include "internal/base/unicode_case.h"

#include <algorithm>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace tessaron::base {
namespace {

char32_t lookup(const detail::CodePointPair* table, std::size_t size, char32_t c) {
  const auto* end = table + size;
  const auto* it = std::lower_bound(
      table, end, c, [](const detail::CodePointPair& p, char32_t v) { return p.from < v; });
  return it != end && it->from == c ? it->to : c;
}

char32_t simpleFold(char32_t c) { return lookup(detail::kSimpleFold, detail::kSimpleFoldSize, c); }

char32_t simpleLower(char32_t c) {
  return lookup(detail::kSimpleLower, detail::kSimpleLowerSize, c);
}

// One step through a UTF-8 text: a decoded code point, or a byte that does
// not start a well-formed sequence.
struct Unit {
  std::optional<char32_t> code;
  unsigned char raw = 0;
  std::size_t length = 1;
};

Unit next(std::string_view s, std::size_t i) {
  const std::size_t n = Utf8SequenceLength(s, i);
  if (n == 0) return Unit{std::nullopt, static_cast<unsigned char>(s[i]), 1};
  return Unit{Utf8CodePoint(s, i, n), 0, n};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // ASCII against ASCII needs no table (the JSON reader asks for every key
    // that is not written exactly as its field's).
    const auto x0 = static_cast<unsigned char>(a[i]);
    const auto y0 = static_cast<unsigned char>(b[j]);
    if (x0 < 0x80 && y0 < 0x80) {
      if (ToLowerAscii(a[i]) != ToLowerAscii(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const Unit x = next(a, i);
    const Unit y = next(b, j);
    if (x.code.has_value() != y.code.has_value()) return false;
    if (x.code ? simpleFold(*x.code) != simpleFold(*y.code) : x.raw != y.raw) return false;
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = next(text, i);
    if (u.code) {
      append(out, simpleLower(*u.code));
    } else {
      out.push_back(static_cast<char>(u.raw));
    }
    i += u.length;
  }
  return out;
}

}  // namespace tessaron::base
