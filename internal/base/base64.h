// Standard base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, '=' padding),
// the one text encoding of binary values in JSON bodies, headers and signatures.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::base {

// The padded standard base64 text of data, on one line.
[[nodiscard]] std::string Base64Encode(std::string_view data);

// Decodes padded standard base64. Carriage returns and line feeds are skipped
// wherever they stand (also between and after the '=' characters); every other
// character must belong to the alphabet or be the padding that ends the text.
// Fails, naming the offset in text, on any other character (the URL-safe '-'
// and '_' included, and white space other than CR and LF), on a text whose
// length without CR and LF is not a multiple of 4 (missing padding), and on
// misplaced padding or characters after it. Bits left over in the last
// character before the padding are ignored, as RFC 4648 encoders set them to
// zero. The empty text decodes to no bytes. Safe to call from any thread.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace tessaron::base
