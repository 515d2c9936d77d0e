// Reading every PEM block (RFC 7468) of a file together with its label, for the
// two files whose label matters: the agent key ("RSA PRIVATE KEY") and the extra
// trusted roots ("CERTIFICATE").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaron::control {

struct PemBlock {
  std::string label;
  // True when the block carried RFC 1421 header lines ("Proc-Type: ...")
  // before its base64 text.
  bool hasHeaders = false;
  std::string bytes;  // the decoded base64 text
};

// The well-formed blocks of text in order. A block is a line "-----BEGIN
// <label>-----", optional header lines ("Name: value", ended by an empty line),
// base64 lines and "-----END <label>-----" with the same label; only spaces and
// tabs may follow a boundary on its line, and white space inside the base64
// text is skipped. A block whose base64 text is not padded standard base64, or
// that has no matching END line, is skipped and the search goes on after its
// BEGIN line. Text between blocks is ignored.
[[nodiscard]] std::vector<PemBlock> PemBlocks(std::string_view text);

}  // namespace tessaron::control
