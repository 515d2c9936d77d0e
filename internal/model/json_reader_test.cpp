// What the reader checks beyond the fields it fills: the whole text, however
// deep, and keys given more than once.
#include <string>

#include <gtest/gtest.h>

#include "internal/model/records_json.h"

namespace tessaron::model {
namespace {

using json::Decode;

std::string nestedUnderKey(int depth) {
  return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"id\":\"j\"}";
}

TEST(JsonReader, NestingIsLimitedTo1024Levels) {
  auto atLimit = Decode<Job>(nestedUnderKey(1023));  // with the top-level object: 1024
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().message();
  EXPECT_EQ(atLimit->ID, "j");
  auto deeper = Decode<Job>(nestedUnderKey(1024));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), "json: nesting deeper than 1024 levels at offset 1028");
}

TEST(JsonReader, TextUnderIgnoredKeysIsCheckedToo) {
  const std::string cases[] = {
      R"({"x":[tru],"id":"j"})", R"({"x":nul,"id":"j"})", R"({"x":"\q","id":"j"})",
      R"({"x":"\u12","id":"j"})", R"({"x":01,"id":"j"})", R"({"x":1.,"id":"j"})",
      R"({"x":-,"id":"j"})", R"({"x":[1,],"id":"j"})", R"({"x":{"a" 1},"id":"j"})",
      R"({"x":{"a":1,},"id":"j"})", R"({"x":[1 2],"id":"j"})", R"({"x":truex,"id":"j"})",
      R"({"id":"j"} x)", R"({"id":"j"}})", R"({"id":"j"},)",
      // A value followed by stray structure, which a skip that counts
      // brackets alone would pass over (found by fuzzing).
      R"({"id":"b":[}]})", R"({"x":"s":[}],"id":"j"})", R"({"x":1:[}],"id":"j"})",
      R"({"x":true:[}],"id":"j"})", R"({"x":null:[}],"id":"j"})", R"({"x":[1:2],"id":"j"})",
      std::string("{\"x\":\0,\"id\":\"j\"}", 16),      // NUL outside a string
      std::string("{\"x\":\"\0\",\"id\":\"j\"}", 18),  // raw NUL inside a string
      "\xEF\xBB\xBF{}",                                // byte order mark
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(Decode<Job>(text).has_value()) << text;
  }
  // The same shapes done right are read past.
  auto ok = Decode<Job>(R"({"x":[true,null,"\u00e9\n",0,-1.5e3,{"a":[]}],"id":"j"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->ID, "j");
}

// A number too large for a double is still JSON: where a key no field takes
// holds it, or a value read past, the record decodes; an integer field
// refuses it like any number with exponent or beyond 64 bits. The first text
// is a heartbeat answer found by fuzzing.
TEST(JsonReader, NumbersBeyondTheRangeOfADouble) {
  const std::string huge(400, '9');
  struct Case {
    std::string text;
    const char* error;  // nullptr: the answer decodes
  } cases[] = {
      {R"({"job":null,"d&tector_catalog":{"algorithm":"RSA-PSS-SHA256","payload":"e30=\n",)"
       R"("signature":""},"poll_after_seconds":-9223372036e54775808})",
       "json: field poll_after_seconds: expected an integer, got a number with fraction or "
       "exponent"},
      {R"({"poll_after_seconds":)" + huge + "}",
       "json: field poll_after_seconds: expected an integer, got a number with fraction or "
       "exponent"},
      {R"({"poll_after_seconds":30,"d&tector_catalog":-9223372036e54775808})", nullptr},
      {R"({"poll_after_seconds":30,"next":[1e400,-)" + huge + R"(,{"a":1E+99999}]})", nullptr},
      {R"({"poll_after_seconds":30,"job":{"algorithm":"a","x":-1e400}})", nullptr},
      {R"({"poll_after_seconds":30,"x":1e-400})", nullptr},  // too small: no less JSON
      // What follows such a number is checked as after any other.
      {R"({"poll_after_seconds":30,"x":1e400,})", "json: syntax error"},
      {R"({"poll_after_seconds":30,"x":1e400.5})", "json: invalid value"},
      {R"({"poll_after_seconds":30,"x":[-1e400 1]})", "json: syntax error"},
  };
  for (const Case& c : cases) {
    auto answer = Decode<HeartbeatResponse>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.has_value()) << c.text << ": " << answer.error().message();
      EXPECT_EQ(answer->PollAfterSeconds, 30) << c.text;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.text;
      EXPECT_TRUE(answer.error().message().starts_with(c.error))
          << c.text << ": " << answer.error().message();
    }
  }
}

TEST(JsonReader, KeysGivenTwice) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: the decoding fails
  } cases[] = {
      {R"({"id":5,"id":"x"})", "x"},  // only the last value counts, and only it must fit
      {R"({"id":"x","id":5})", nullptr}, {R"({"id":"x","id":null})", ""},
      {R"({"iD":"b","Id":"a"})", "a"},  // of case-insensitive matches the last counts
      {R"({"id":"e","ID":5})", "e"},    // an exact match is not displaced by a later fold
      {R"({"ID":5,"id":"e"})", "e"},
  };
  for (const Case& c : cases) {
    auto job = Decode<Job>(c.text);
    if (c.id == nullptr) {
      EXPECT_FALSE(job.has_value()) << c.text;
    } else {
      ASSERT_TRUE(job.has_value()) << c.text << ": " << job.error().message();
      EXPECT_EQ(job->ID, c.id) << c.text;
    }
  }
  auto env = Decode<Step>(R"({"environment":{"A":1,"A":"v","B":"w"}})");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->Environment, (StringMap{{"A", "v"}, {"B", "w"}}));
  auto bad = Decode<Step>(R"({"environment":{"B":"w","B":2,"A":"v","A":1}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: field environment.A: expected a string, got an integer");  // A before B
}

TEST(JsonReader, ErrorsNameTheFirstFailingFieldAndTheNumberKind) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":5,"id":5})", "json: field id: expected a string, got an integer"},
      {R"({"schema_version":9223372036854775808})",
       "json: field schema_version: integer 9223372036854775808 is out of the signed 64-bit range"},
      {R"({"schema_version":18446744073709551616})",
       "json: field schema_version: expected an integer, got a number with fraction or exponent"},
      {R"({"schema_version":1e3})",
       "json: field schema_version: expected an integer, got a number with fraction or exponent"},
      {R"({"issued_at":"2025-03-04 05:06:07Z"})",
       "json: field issued_at: cannot parse time \"2025-03-04 05:06:07Z\": expected T after the "
       "date"},
      {"[1]", "json: cannot read an array into a record"},
      {"12", "json: cannot read an integer into a record"},
  };
  for (const Case& c : cases) {
    auto job = Decode<Job>(c.text);
    ASSERT_FALSE(job.has_value()) << c.text;
    EXPECT_EQ(job.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tessaron::model
