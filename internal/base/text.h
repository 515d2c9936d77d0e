// Text helpers shared by every package: the quoted form of a text used in
// messages, and the compact duration form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessaron::base {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes below 0x20, DEL and bytes that are
// not valid UTF-8, \uNNNN for the C1 controls, the line and paragraph separators and
// the byte order mark. Other printable characters are kept as they are.
[[nodiscard]] std::string Quote(std::string_view text);

// A duration in the compact form: "0s", "250ms", "1.5s", "1m20s", "30m0s",
// "6h0m0s", "1h2m5.042s"; below one second "1ns", "1.5µs", "250ms"; negative
// values carry a leading "-". The fraction has no trailing zeros.
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessaron::base
