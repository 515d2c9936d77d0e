// The version this build carries, fixed at build time (major.minor.patch).
#pragma once

#include <string_view>

#ifndef TESSARON_VERSION
#error "TESSARON_VERSION must be defined by the build"
#endif

namespace tessaron::cli {

inline constexpr std::string_view kVersion = TESSARON_VERSION;

}  // namespace tessaron::cli
