// Small file and host helpers of the control package.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/error.h"

namespace tessaron::control {

// Creates dir (mode 0700, with missing parents; an existing directory keeps its
// mode) and proves that files can be written there: a temporary file of one
// block, named "write-probe.<random>", is created exclusively, written, flushed
// to stable storage and removed. Nothing is left in dir, whatever fails.
// Errors: MakeDirectories' ("mkdir <path>: <reason>"), "create temporary file in
// <dir>: <reason>", "write <file>: <reason>", "sync <file>: <reason>", "close
// <file>: <reason>", "remove <file>: <reason>".
[[nodiscard]] base::Status ensureWritableDirectory(const std::string& dir);

// The machine's host name, whole (up to HOST_NAME_MAX bytes), or the empty text
// when it cannot be read.
[[nodiscard]] std::string hostName();

// hostName with gethostname replaced by get, which has its contract: fill
// name with the NUL-terminated host name, or fail with -1 when len is too small.
[[nodiscard]] std::string hostNameFrom(int (*get)(char* name, size_t len));

}  // namespace tessaron::control
