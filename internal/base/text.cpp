#include "internal/base/text.h"

#include <cstdint>
#include <cstdio>

#include "internal/base/utf8.h"

namespace tessaron::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// "\xNN" for the byte c, with lower-case digits.
void appendHexEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 15];
}

void appendFraction(std::string& out, uint64_t frac, int digits) {
  // frac has `digits` decimal digits; trailing zeros are dropped.
  while (digits > 0 && frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  if (digits == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%0*llu", digits, static_cast<unsigned long long>(frac));
  out += buf;
}

}  // namespace

std::string LowerHex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

namespace {

// Characters that end a line or reorder what follows on a reader's screen:
// the C1 controls (NEL among them), the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates.
bool movesText(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += text[i++];
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    const size_t n = c < 0x80 ? 1 : Utf8SequenceLength(text, i);
    // A byte that is not UTF-8 may be a C1 control to a terminal that reads
    // single bytes, so it is escaped too.
    if (n <= 1) {
      appendHexEscape(out, c);
      ++i;
      continue;
    }
    const char32_t cp = Utf8CodePoint(text, i, n);
    if (movesText(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      appendHexEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t cp = Utf8CodePoint(text, i, n);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          appendHexEscape(out, static_cast<unsigned char>(cp));
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
                   cp == 0xAD) {
          char buf[16];  // room for any char32_t, though only values up to U+FEFF get here
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// The size of the white-space character at the start of s, 0 if there is none.
std::size_t spaceAtStart(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  const char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (std::string_view w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// The size of the white-space character at the end of s, 0 if there is none.
std::size_t spaceAtEnd(std::string_view s) {
  // A multi-byte white space is at most three bytes long.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAtStart(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = spaceAtEnd(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1'000'000'000ULL) {
    const char* unit;
    uint64_t whole, frac;
    int digits;
    if (u < 1000) {
      return out + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      unit = "µs", whole = u / 1000, frac = u % 1000, digits = 3;
    } else {
      unit = "ms", whole = u / 1'000'000, frac = u % 1'000'000, digits = 6;
    }
    out += std::to_string(whole);
    appendFraction(out, frac, digits);
    return out + unit;
  }
  uint64_t secs = u / 1'000'000'000ULL;
  uint64_t frac = u % 1'000'000'000ULL;
  uint64_t hours = secs / 3600, minutes = (secs / 60) % 60, seconds = secs % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  appendFraction(out, frac, 9);
  return out + "s";
}

}  // namespace tessaron::base
