// Reading a whole file into memory.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tessaron::base {

// The whole content of the file at path, read until end of file (interrupted
// calls are retried). Errors name the failing call and the path:
// "open <path>: <reason>" (of kind ErrNotExist() when the file or a directory
// on the path is missing) and "read <path>: <reason>" (for example
// "Is a directory").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace tessaron::base
