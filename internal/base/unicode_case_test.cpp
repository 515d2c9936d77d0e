#include "internal/base/unicode_case.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaron::base {
namespace {

TEST(UnicodeCaseTest, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Linux", "LINUX", true},
      {"", "", true},
      {"a", "", false},
      {"a", "ab", false},
      {"K", "\u212A", true},       // Kelvin sign
      {"s", "\u017F", true},       // long s
      {"\u00DF", "\u1E9E", true},  // sharp s, both cases
      {"\u00DF", "ss", false},     // full folding would say yes
      {"\u03A3", "\u03C2", true},  // capital sigma, final sigma
      {"\u00C9T\u00C9", "\u00E9t\u00E9", true},
      {"Gr\u00FC\u00DFe", "GR\u00DC\u1E9EE", true},  // ASCII and not, mixed
      {"\u212Aey", "KEY", true},
      {"key", "kez", false},
      {"\u0130", "i", false},  // dotted capital I has no simple folding
      {"\xff", "\xff", true},  // invalid bytes equal only themselves
      {"\xff", "\xfe", false},
      {"\xc3", "\xc3\xa9", false},  // truncated sequence is not the character
      {"\xc0\xaf", "/", false},     // overlong form is not the character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << "symmetry";
  }
}

TEST(UnicodeCaseTest, ToLowerMapsEachCodePoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"POWERSHELL", "powershell"},
      {"\u00C0B\u00C7", "\u00E0b\u00E7"},
      {"\u0130", "i"},       // simple mapping, no combining dot
      {"\u023A", "\u2C65"},  // two bytes become three
      {"\u0391\u03A9", "\u03B1\u03C9"},
      {"x\xffY", "x\xffy"},          // invalid byte kept
      {"\U0001040E", "\U00010436"},  // Deseret, four-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tessaron::base
