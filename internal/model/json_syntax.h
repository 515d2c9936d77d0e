// The syntax level of the JSON reader: one JSON value, optionally surrounded by
// space, tab, line feed and carriage return, read into a document tree.
//
// Inside strings, byte sequences that are not valid UTF-8 become U+FFFD (one per
// byte that does not start a complete sequence), and so do \u escapes of
// surrogates that are not part of a high-low pair. Outside strings every byte
// must be JSON; a byte order mark is not white space.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tessaron::model::json {

using Document = nlohmann::json;

[[nodiscard]] base::Result<Document> ParseDocument(std::string_view text);

// Applies the repairs described above to text, writing the result to repaired
// and returning true, or returns false when text needs none. Numbers too large
// for a double are written as 0.0: they are valid JSON, and no record takes a
// number with a fraction or exponent, so only their kind matters.
// nulOutsideString is set when a NUL byte stands outside a string (an error).
[[nodiscard]] bool RepairText(std::string_view text, std::string& repaired, bool& nulOutsideString);

}  // namespace tessaron::model::json
