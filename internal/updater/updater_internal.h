// The steps of a swap that stay inside the updater package. Package-internal.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace tessaron::updater {

// The absolute path of the running executable (from /proc/self/exe), links
// resolved. Errors: "locate running Tessaron executable: <cause>".
[[nodiscard]] base::Result<std::string> runningExecutable();

// rename(2) as apply calls it; tests pass one that fails.
using RenameCall = std::function<int(const char* from, const char* to)>;

// Swaps staged in for target: staged gets target's permission bits (with the
// set-user-id, set-group-id and sticky bits), target + ".previous" becomes a
// second name of the old executable (a hard link, or a flushed copy where
// linking is impossible), then staged is renamed over target in one step and
// target's directory is flushed. Where staged lies on another file system than
// target (rename reports EXDEV), a flushed copy of staged with those bits is
// made beside target as target + ".new" (an earlier leftover of that name is
// removed first) and renamed over target instead, and staged is removed. At no
// moment is there no file under target's name. On failure target is as it
// was, ".previous" and ".new" are gone and staged is left to the caller;
// errors carry the failing call.
[[nodiscard]] base::Status apply(const std::string& staged, const std::string& target,
                                 const RenameCall& rename = ::rename);

// Copies the file from to the new file to (which must not exist) with mode,
// flushed to stable storage. On failure to is removed.
[[nodiscard]] base::Status copyFile(const std::string& from, const std::string& to, mode_t mode);

// The directory that holds path: what comes before its last "/" ("/" for a
// file at the root, "." for a bare name).
[[nodiscard]] std::string directoryOf(const std::string& path);

}  // namespace tessaron::updater
