// The JSON reader into every record that arrives from outside or is read back
// from the data directory: control-plane answers, signed payloads, the state
// files. Properties: a record that decodes is written again and decodes to
// the same writing (compact and indented); the reader's syntax agrees with a
// second JSON parser on texts both define alike.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/utf8.h"
#include "internal/inventory/state.h"
#include "internal/model/json.h"
#include "internal/model/json_syntax.h"
#include "internal/model/records_json.h"
#include "internal/storage/state.h"

namespace {

using namespace tessaron;

// A record without fields: it decodes from any object or null, so its result
// tells whether the text is JSON as the reader sees it.
struct AnyObject {};

}  // namespace

template <>
struct tessaron::model::json::Fields<AnyObject> {
  static constexpr auto kList = std::make_tuple();
};

namespace {

template <class R>
void roundTrip(std::string_view text) {
  auto first = model::json::Decode<R>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return;
  }
  // Every time the reader takes has a four-digit year, so it can be written.
  auto encoded = model::json::Encode(*first);
  FUZZ_CHECK(encoded.has_value());
  auto second = model::json::Decode<R>(*encoded);
  FUZZ_CHECK(second.has_value());
  auto again = model::json::Encode(*second);
  FUZZ_CHECK(again.has_value() && *again == *encoded);

  auto indented = model::json::EncodeIndent(*first);
  FUZZ_CHECK(indented.has_value());
  auto fromIndented = model::json::Decode<R>(*indented);
  FUZZ_CHECK(fromIndented.has_value());
  auto compact = model::json::Encode(*fromIndented);
  FUZZ_CHECK(compact.has_value() && *compact == *encoded);
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = base::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The deepest nesting of arrays and objects outside strings.
size_t nestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// True when text holds a \u escape of a UTF-16 surrogate, which the reader
// repairs to U+FFFD when unpaired and the second parser refuses.
bool hasSurrogateEscape(std::string_view text) {
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      const char c = text[i + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

// The text as the second parser is given it: every number outside strings
// that a double cannot hold (which that parser refuses, while to the reader it
// is JSON like any other number, read only by integer fields, which refuse it)
// becomes a zero of the same sign, padded with spaces to the same length. A
// number followed directly by a character that cannot continue it is then
// followed by white space and that character, which JSON reads alike.
std::string withNumbersInDoubleRange(std::string_view text) {
  std::string out(text);
  bool inString = false;
  for (size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    const size_t n = (c == '-' || (c >= '0' && c <= '9')) ? model::json::numberLength(out, i) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    const std::string number = out.substr(i, n);
    if (std::isinf(std::strtod(number.c_str(), nullptr))) {
      const std::string zero = c == '-' ? "-0" : "0";
      out.replace(i, n, zero + std::string(n - zero.size(), ' '));
    }
    i += n;
  }
  return out;
}

// The two parsers must agree on what is JSON where their rules are the same:
// valid UTF-8, no surrogate escapes, no byte order mark (which the second
// parser skips) and no NUL byte (where it stops reading), nesting within the
// reader's 1024 levels, a top-level object or null (the only values a record
// decodes from), numbers within a double's range (see above).
void compareSyntax(std::string_view text) {
  if (!validUtf8(text) || hasSurrogateEscape(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos || nestingDepth(text) > 1024) {
    return;
  }
  const bool oursAccepts = model::json::Decode<AnyObject>(text).has_value();
  bool theirsAccepts = false;
  bool objectOrNull = false;
  nlohmann::json value =
      nlohmann::json::parse(withNumbersInDoubleRange(text), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    theirsAccepts = true;
    objectOrNull = value.is_object() || value.is_null();
  }
  if (theirsAccepts) {
    FUZZ_CHECK(oursAccepts == objectOrNull);
  } else {
    FUZZ_CHECK(!oursAccepts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<model::HeartbeatResponse>(text);
  roundTrip<model::EnrollmentResponse>(text);
  roundTrip<model::SignedEnvelope>(text);
  roundTrip<model::Job>(text);
  roundTrip<model::DetectorCatalog>(text);
  roundTrip<model::InventoryReport>(text);
  roundTrip<model::JobReport>(text);
  roundTrip<storage::State>(text);
  roundTrip<inventory::State>(text);
  compareSyntax(text);
  return 0;
}
