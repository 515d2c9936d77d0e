#include "internal/model/json_syntax.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace tessaron::model::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = base::HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the number token at s[i] if it is a valid JSON number, else 0.
size_t numberLength(std::string_view s, size_t i) {
  size_t j = i;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (j < s.size() && s[j] == '-') ++j;
  if (!digit(j)) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (digit(j)) ++j;
  }
  if (j < s.size() && s[j] == '.') {
    if (!digit(++j)) return 0;
    while (digit(j)) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (!digit(j)) return 0;
    while (digit(j)) ++j;
  }
  return j - i;
}

// A number whose value does not fit a double: one with a fraction or an
// exponent, or an integer with more digits than the largest double (309). It is
// valid JSON; no record field takes such a number, so only its kind matters.
bool overflowsDouble(std::string_view token) {
  // Shorter integers always fit, which keeps strtod off the common path.
  if (token.find_first_of(".eE") == std::string_view::npos && token.size() < 309) return false;
  std::string copy(token);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  return std::isinf(v);
}

// Index of the first byte at or after i that is a quote, a backslash or not
// ASCII: the only bytes inside a string that need a closer look. Eight bytes at
// a time while none of them does.
size_t skipPlainStringBytes(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasByte = [](uint64_t w, uint8_t b) {
    uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHigh;
  };
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) | hasByte(w, '"') | hasByte(w, '\\')) break;
    i += 8;
  }
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

}  // namespace

bool RepairText(std::string_view s, std::string& out, bool& nulOutsideString) {
  bool changed = false;
  nulOutsideString = false;
  size_t copied = 0;  // s[0, copied) is already in out (only once changed)
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!changed) {
      out.clear();
      out.reserve(s.size() + s.size() / 8 + 16);
      changed = true;
    }
    out.append(s.substr(copied, from - copied));
    out.append(with);
    copied = from + len;
  };

  bool inString = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '\0') {
        // The parser would take a NUL byte for the end of the input.
        nulOutsideString = true;
        return changed;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (size_t len = numberLength(s, i); len > 0) {
          if (overflowsDouble(s.substr(i, len))) replace(i, len, "0.0");
          i += len;
          continue;
        }
      }
      ++i;
      continue;
    }
    if (c != '"' && c != '\\' && c < 0x80) {
      i = skipPlainStringBytes(s, i);
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      int unit = escapeUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int next = escapeUnit(s, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, kReplacementEscape);
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, kReplacementEscape);
        i += 6;
      } else if (i + 1 < n && static_cast<unsigned char>(s[i + 1]) < 0x80) {
        // Any other escape: the parser judges it; skip the escaped character so
        // that \" does not end the string here.
        i += 2;
      } else {
        ++i;
      }
    } else if (size_t len = base::Utf8SequenceLength(s, i); len > 0) {
      i += len;
    } else {
      replace(i, 1, kReplacement);
      ++i;
    }
  }
  if (changed) out.append(s.substr(copied));
  return changed;
}

base::Result<Document> ParseDocument(std::string_view text) {
  // The parser would skip a UTF-8 byte order mark; JSON text has none.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return base::Fail("json: invalid character at offset 0: byte order mark");
  }
  std::string repaired;
  bool nul = false;
  bool changed = RepairText(text, repaired, nul);
  if (nul) return base::Fail("json: invalid character: NUL byte outside a string");
  std::string_view input = changed ? std::string_view(repaired) : text;
  try {
    return Document::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    // The parser's text starts with its own error class; keep the useful part.
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    return base::Fail("json: " + what);
  }
}

}  // namespace tessaron::model::json
