#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {80s, "1m20s"},
      {30min, "30m0s"},
      {6h, "6h0m0s"},
      {1h + 2min + 5042ms, "1h2m5.042s"},
      {1s + 1ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesControlsQuotesAndInvalidUtf8) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(EscapeControls, EveryControlByteOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, ünïcödé and a \\ stay", "plain text, ünïcödé and a \\ stay"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b del\x7f bell\a", 19), "nul\\x00esc\\x1b del\\x7f bell\\x07"},
      {"\x1f\x20", "\\x1f "},
      {"", ""},
      // Characters that end a line or reorder it on a terminal or in a viewer.
      {"job\xc2\x85tessaron: forged", "job\\u0085tessaron: forged"},                // NEL
      {"\xc2\x80 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u009b \\u009f \xc2\xa0"},  // C1, not NBSP
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},                            // line, paragraph separators
      {"id-\xe2\x80\xaegnp.exe", "id-\\u202egnp.exe"},  // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u2066\\u2067\\u2068\\u2069"},                               // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},  // marks
      {"\xe2\x80\x8b\xe2\x80\xaf\xe2\x81\xa0",
       "\xe2\x80\x8b\xe2\x80\xaf\xe2\x81\xa0"},  // neighbours stay
      // Bytes that are not UTF-8 (a lone C1 byte among them) are escaped one by one.
      {"\x85 \x9b[2J \xff \xe2\x80", "\\x85 \\x9b[2J \\xff \\xe2\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

TEST(EqualFoldAscii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"rsa-pss-sha256", "RSA-PSS-SHA256", true},
      {"Content-Type", "content-TYPE", true},
      {"AZaz09", "azAZ09", true},
      {"Content-Type", "Content-Typ", false},
      {"k", "\xE2\x84\xAA", false},  // KELVIN SIGN is not k here
      {"@[`{", "`{@[", false},       // neighbours of the letters differ by 0x20 too
      {"\xC0", "\xE0", false},       // so do these bytes above ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  1.2.3  ", "1.2.3"},
      {"\n\n1.2.3  \nnext\n", "1.2.3  \nnext"},  // inner white space stays
      {"\u00A0\u3000x\u2029\u0085", "x"},        // two- and three-byte white space
      {"\u00A0\u00A0", ""},
      {"x\u200B", "x\u200B"},  // ZERO WIDTH SPACE is not white space
      {"x\xA0", "x\xA0"},      // a lone continuation byte is not a no-break space
      {"\xC2", "\xC2"},        // nor half of one
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << Quote(c.text);
}

TEST(HexDigitValue, DigitsOfBothCasesAndTheirNeighbours) {
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(HexDigitValue(c), value) << c;
}

TEST(LowerHex, EveryByteAsTwoDigits) {
  EXPECT_EQ(LowerHex(""), "");
  EXPECT_EQ(LowerHex(std::string_view("\x00\x09\x7f\x80\xAB\xff", 6)), "00097f80abff");
}

}  // namespace
}  // namespace tessaron::base
