#include "internal/model/json_syntax.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TESSARON_JSON_SSE2 1
#endif

#include <bit>
#include <cstdint>

#include <simdjson.h>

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

// Index of the first byte at or after i that is a quote, a backslash or not
// ASCII: the only bytes inside a string that need a closer look. Sixteen bytes
// at a time while none of them does where SSE2 is there (every x86-64
// processor has it); the byte loop finishes the rest, and does all of it on
// other processors.
size_t skipPlainStringBytes(std::string_view s, size_t i) {
#ifdef TESSARON_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i special = _mm_or_si128(
        bytes, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (int mask = _mm_movemask_epi8(special); mask != 0)
      return i + std::countr_zero(unsigned(mask));
    i += 16;
  }
#endif
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Index of the first backslash at or after i, or s.size().
size_t nextBackslash(std::string_view s, size_t i) {
#ifdef TESSARON_JSON_SSE2
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)); mask != 0) {
      return i + std::countr_zero(unsigned(mask));
    }
    i += 16;
  }
#endif
  while (i < s.size() && s[i] != '\\') ++i;
  return i;
}

// The text being repaired, copied to out as far as it is passed.
struct Output {
  std::string_view s;
  std::string& out;
  size_t copied = 0;  // s[0, copied) is already in out

  // Puts with in place of s[from, from + len).
  void replace(size_t from, size_t len, std::string_view with) {
    out.append(s.substr(copied, from - copied));
    out.append(with);
    copied = from + len;
  }
};

// Whether \c is one of JSON's escapes other than \u.
bool isShortEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

}  // namespace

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

namespace {

constexpr size_t kBadEscape = std::string_view::npos;

// Checks the escape at s[i] (a backslash) and returns the index past it, with a
// surrogate escape that is not part of a high-low pair replaced by \ufffd, or
// kBadEscape when it is not a JSON escape.
inline size_t passEscape(std::string_view s, size_t i, Output& out) {
  char e = i + 1 < s.size() ? s[i + 1] : '\0';
  if (e != 'u') return isShortEscape(e) ? i + 2 : kBadEscape;  // \" does not end the string
  int unit = escapeUnit(s, i);
  if (unit < 0) return kBadEscape;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    int next = escapeUnit(s, i + 6);
    if (next >= 0xDC00 && next <= 0xDFFF) return i + 12;
    out.replace(i, 6, kReplacementEscape);
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    out.replace(i, 6, kReplacementEscape);
  }
  return i + 6;
}

base::Error badEscape(size_t i) {
  return base::Error("json: invalid escape in string at offset " + std::to_string(i));
}

// The repair of a text with bytes that are not UTF-8: only those inside strings
// are replaced, the others are left for the parser to refuse.
base::Status repairBytes(std::string_view s, Output& out) {
  bool inString = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c != '"' && c != '\\' && c < 0x80) {
      i = skipPlainStringBytes(s, i);
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      size_t next = passEscape(s, i, out);
      if (next == kBadEscape) return std::unexpected(badEscape(i));
      i = next;
    } else if (size_t len = base::Utf8SequenceLength(s, i); len > 0) {
      i += len;
    } else {
      out.replace(i, 1, kReplacement);
      ++i;
    }
  }
  return {};
}

}  // namespace

base::Status repairText(std::string_view s, std::string& out, size_t padding) {
  if (s.starts_with("\xEF\xBB\xBF")) {
    return base::Fail("json: invalid character at offset 0: byte order mark");
  }
  // A byte that is not UTF-8 grows into the three bytes of U+FFFD, nothing else
  // grows. Reserving for that up front keeps out in place; the pages that stay
  // unused are never touched.
  const bool utf8 = simdjson::validate_utf8(s.data(), s.size());
  out.reserve(out.size() + (utf8 ? 1 : 3) * s.size() + padding);
  Output o{s, out};
  if (utf8) {
    // Only escapes need a look. A backslash outside a string is not JSON, which
    // the parser finds; how it is read here does not matter.
    for (size_t i = nextBackslash(s, 0); i < s.size(); i = nextBackslash(s, i)) {
      size_t next = passEscape(s, i, o);
      if (next == kBadEscape) return std::unexpected(badEscape(i));
      i = next;
    }
  } else {
    TESSARON_TRY(repairBytes(s, o));
  }
  out.append(s.substr(o.copied));
  return {};
}

}  // namespace tessaron::model::json
