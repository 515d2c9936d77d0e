// The version this build carries, fixed at build time (major.minor.patch).
#pragma once

#include <string_view>

namespace tessaron::cli {

// The version text. It is stored once in the executable, and everything that
// names the version (the version command, the service's log and requests) reads
// that one copy: a release is one version throughout.
[[nodiscard]] std::string_view Version();

}  // namespace tessaron::cli
