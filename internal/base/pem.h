// The PEM textual encoding of binary blocks (RFC 7468): finding the blocks of
// a key or certificate file and writing one.
//
// A block is a line "-----BEGIN <label>-----", optional header lines
// ("Name: value", as RFC 1421 wrote them, ended by an empty line), base64
// lines and "-----END <label>-----" with the same label. Labels follow
// RFC 7468: printable characters other than '-', with single '-' or spaces
// between them and none at either end; the empty label is allowed. Only spaces
// and tabs may follow a boundary on its line; lines end in LF or CRLF. White
// space inside the base64 text is skipped (the lax reading of RFC 7468). A
// block is well-formed when its END line matches and its base64 text is padded
// standard base64; a block cut short by another boundary line, or without an
// END line, is not, and the search goes on after its BEGIN line. Text before,
// between and after blocks is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::base {

struct PemBlock {
  std::string label;
  // True when the block carried header lines ("Proc-Type: ...") before its
  // base64 text.
  bool hasHeaders = false;
  std::string bytes;  // the decoded base64 text
};

// The well-formed blocks of text in order.
[[nodiscard]] std::vector<PemBlock> PemBlocks(std::string_view text);

// The decoded bytes of the first well-formed block without header lines in
// text, whatever its label; nullopt when there is none.
[[nodiscard]] std::optional<std::string> FirstPemBlock(std::string_view text);

// The block "-----BEGIN <label>-----", der in base64 lines of 64 characters,
// "-----END <label>-----", each line ending in a line feed.
[[nodiscard]] std::string EncodePemBlock(std::string_view label, std::string_view der);

}  // namespace tessaron::base
