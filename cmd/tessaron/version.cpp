#include "cmd/tessaron/version.h"

#ifndef TESSARON_VERSION
#error "TESSARON_VERSION must be defined by the build"
#endif

namespace tessaron::cli {
namespace {

// An object of its own, read through Version() from the other files, so that
// the compiler never writes the text into their code as immediate values.
constexpr char kVersion[] = TESSARON_VERSION;

}  // namespace

std::string_view Version() { return kVersion; }

}  // namespace tessaron::cli
