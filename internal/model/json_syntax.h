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

// The input with the string repairs described above applied; empty optional-like
// result (false) when nothing needs repairing.
[[nodiscard]] bool RepairStrings(std::string_view text, std::string& repaired);

}  // namespace tessaron::model::json
