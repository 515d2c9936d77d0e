// Reading a whole file into memory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace tessaron::base {

// The most ReadFile reads unless told otherwise: far above any file the agent
// keeps, far below what would exhaust its memory.
inline constexpr size_t kReadFileLimit = size_t{64} << 20;

// The whole content of the regular file at path, read until end of file
// (interrupted calls are retried). Returns at once, without waiting for a writer,
// when path names a FIFO or a device. Errors name the failing call and the path:
// "open <path>: <reason>" (of kind ErrNotExist() when the file or a directory
// on the path is missing), "read <path>: Is a directory",
// "read <path>: not a regular file", "read <path>: larger than <limit> bytes"
// (also when the file grows past limit while it is read) and
// "read <path>: <reason>" for other failures.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t limit = kReadFileLimit);

// ReadFile of a file already open as fd, which fstat described as st; path
// names it in errors. The same checks and errors as ReadFile after its open.
[[nodiscard]] Result<std::string> ReadOpenFile(int fd, const struct stat& st,
                                               const std::string& path,
                                               size_t limit = kReadFileLimit);

}  // namespace tessaron::base
