// Text helpers shared by every package: the quoted form of a text used in
// messages, the compact duration form, ASCII case folding and hexadecimal
// digits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessaron::base {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes below 0x20, DEL and bytes that are
// not valid UTF-8, \uNNNN for the C1 controls, the line and paragraph separators and
// the byte order mark. Other printable characters are kept as they are.
[[nodiscard]] std::string Quote(std::string_view text);

// text as it is but for what could end a line or reorder it on a reader's
// screen, so that it stays one line that reads as written: line feed as \n,
// carriage return as \r, tab as \t, the other bytes below 0x20, DEL and bytes
// that are not UTF-8 as \xNN (lower-case digits); the C1 controls U+0080 to
// U+009F, the separators U+2028 and U+2029 and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \uNNNN. A
// backslash is not escaped, so the result is for reading, not for being
// decoded again.
[[nodiscard]] std::string EscapeControls(std::string_view text);

// A duration in the compact form: "0s", "250ms", "1.5s", "1m20s", "30m0s",
// "6h0m0s", "1h2m5.042s"; below one second "1ns", "1.5µs", "250ms"; negative
// values carry a leading "-". The fraction has no trailing zeros.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// text without the white space at both ends: the ASCII spaces and controls
// TAB, LF, VT, FF, CR, and the other Unicode White_Space characters (NEL,
// no-break space, the spaces U+2000 to U+200A, line and paragraph separators,
// ...) when written as UTF-8.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);

// c with the ASCII letters A-Z taken as a-z; every other byte as it is
// (whatever the process's locale says).
[[nodiscard]] constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal once the ASCII letters A-Z are taken as a-z. No
// other byte is folded, so a name made of ASCII can only match ASCII (unlike
// Unicode folding, where for example U+212A KELVIN SIGN matches "k").
[[nodiscard]] bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value (0 to 15) of the hexadecimal digit c in either letter case, or -1
// for any other character.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte of bytes as two lower-case hexadecimal digits.
[[nodiscard]] std::string LowerHex(std::string_view bytes);

}  // namespace tessaron::base
