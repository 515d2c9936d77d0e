// The syntax level of the reader against the public JSON parsing suite.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/model/json.h"
#include "internal/model/json_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testdata.h"

namespace tessaron::model::json {
namespace {

// Texts read from a suite file placed under "items" or "keys".
struct Texts {
  List<std::string> Items;
  std::map<std::string, int64_t> Keys;
};

}  // namespace

template <>
struct Fields<Texts> {
  static constexpr auto kList =
      std::make_tuple(Field("items", &Texts::Items), Field("keys", &Texts::Keys));
};

namespace {

base::Result<std::unique_ptr<detail::ParsedText>> ParseDocument(std::string_view text) {
  return detail::parseText(text);
}

namespace fs = std::filesystem;
using testsupport::ReadFile;

fs::path suiteDir() { return testsupport::TestDataDir() / "jsontestsuite"; }

// The implementation-defined cases this reader rejects: not UTF-8 JSON at all
// (UTF-16, a byte order mark). Every other "i_" file is accepted.
const char* const kRejectedImplementationDefined[] = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

TEST(JsonSuite, AcceptsEveryValidAndRejectsEveryInvalidFile) {
  int accepted = 0, rejected = 0;
  for (const auto& entry : fs::directory_iterator(suiteDir())) {
    std::string name = entry.path().filename().string();
    if (name[0] != 'y' && name[0] != 'n') continue;
    auto doc = ParseDocument(ReadFile(entry.path()));
    if (name[0] == 'y') {
      EXPECT_TRUE(doc.has_value()) << name << ": " << doc.error().message();
      accepted++;
    } else {
      EXPECT_FALSE(doc.has_value()) << name << " was accepted";
      rejected++;
    }
  }
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(rejected, 188);
}

bool isRejectedByDesign(const std::string& name) {
  for (const char* r : kRejectedImplementationDefined) {
    if (name == r) return true;
  }
  return false;
}

TEST(JsonSuite, ImplementationDefinedFiles) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(suiteDir())) {
    std::string name = entry.path().filename().string();
    if (name[0] != 'i') continue;
    ++seen;
    auto doc = ParseDocument(ReadFile(entry.path()));
    EXPECT_EQ(doc.has_value(), !isRejectedByDesign(name)) << name;
  }
  EXPECT_EQ(seen, 35);
}

// Invalid UTF-8 inside strings, and surrogate escapes without their pair, are
// accepted and become U+FFFD: one per byte that does not start a complete
// sequence, one per unpaired surrogate; a following escape is decoded on its own.
TEST(JsonSuite, BadTextBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD
  const std::map<std::string, std::string> wantFirstString = {
      {"i_string_UTF-8_invalid_sequence.json", "\xE6\x97\xA5\xD1\x88" + fffd},
      {"i_string_UTF8_surrogate_U+D800.json", fffd + fffd + fffd},
      {"i_string_invalid_utf-8.json", fffd},
      {"i_string_iso_latin_1.json", fffd},
      {"i_string_lone_utf8_continuation_byte.json", fffd},
      {"i_string_not_in_unicode_range.json", fffd + fffd + fffd + fffd},
      {"i_string_overlong_sequence_2_bytes.json", fffd + fffd},
      {"i_string_overlong_sequence_6_bytes.json", fffd + fffd + fffd + fffd + fffd + fffd},
      {"i_string_overlong_sequence_6_bytes_null.json", fffd + fffd + fffd + fffd + fffd + fffd},
      {"i_string_truncated-utf-8.json", fffd + fffd},
      {"i_string_1st_surrogate_but_2nd_missing.json", fffd},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", fffd + "\xE1\x88\xB4"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", fffd + "\n"},
      {"i_string_incomplete_surrogate_pair.json", fffd + "a"},
      {"i_string_incomplete_surrogates_escape_valid.json", fffd + fffd + "\n"},
      {"i_string_invalid_lonely_surrogate.json", fffd},
      {"i_string_invalid_surrogate.json", fffd + "abc"},
      {"i_string_inverted_surrogates_U+1D11E.json", fffd + fffd},
      {"i_string_lone_second_surrogate.json", fffd},
  };
  for (const auto& [name, want] : wantFirstString) {
    auto doc = Decode<Texts>("{\"items\":" + ReadFile(suiteDir() / name) + "}");
    ASSERT_TRUE(doc.has_value()) << name << ": " << doc.error().message();
    ASSERT_TRUE(doc->Items && doc->Items->size() == 1) << name;
    EXPECT_EQ(doc->Items->front(), want) << name;
  }
  auto key = Decode<Texts>(
      "{\"keys\":" + ReadFile(suiteDir() / "i_object_key_lone_2nd_surrogate.json") + "}");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(key->Keys.contains(fffd));
}

TEST(JsonSyntax, WhiteSpaceAndTrailingText) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" \t\r\n{}\n ", true},
      {"{} {}", false},
      {"{}x", false},
      {"\f{}", false},  // form feed is not JSON white space
      {"{} // comment", false},
      {"", false},
      {"null", true},
      {"\"\\ud834\\udd1e\"", true},      // a proper pair stays
      {"\"a\\\"\xff\"", true},           // escaped quote does not end the string
      {std::string("\"\x01\""), false},  // raw control character
      {"[\"\\\xe5\"]", false},           // backslash before a non-ASCII byte
      {"\xff", false},                   // bad byte outside a string
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.text);
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
  }
  auto pair = Decode<Texts>("{\"items\":[\"\\ud834\\udd1e\"]}");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->Items->front(), "\xF0\x9D\x84\x9E");
}

}  // namespace
}  // namespace tessaron::model::json
