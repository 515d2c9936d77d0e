// The PEM armour (RFC 7468 textual encoding) around the trusted key file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::signing {

// The decoded bytes of the first well-formed block in text: a line
// "-----BEGIN <label>-----", base64 lines, and "-----END <label>-----" with the
// same label; only spaces and tabs may follow either boundary on its line.
// Text before the block and everything after it is ignored, and so is the
// label itself. White space inside the base64 text is skipped (the lax reading
// of RFC 7468); a block whose text is not padded standard base64 is not
// well-formed, and the search goes on after its BEGIN line. nullopt when no
// block is well-formed.
[[nodiscard]] std::optional<std::string> FirstPemBlock(std::string_view text);

// The block "-----BEGIN <label>-----", der in base64 lines of 64 characters,
// "-----END <label>-----", each line ending in a line feed.
[[nodiscard]] std::string EncodePemBlock(std::string_view label, std::string_view der);

}  // namespace tessaron::signing
