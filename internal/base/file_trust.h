// Whether a file or directory can be changed only by the agent's own user.
//
// The agent runs as root and acts on what its configuration, its trusted key
// and its data directory say: a file there that another user can change would
// let that user make the agent act. A file or directory is trusted when it is
// owned by the process's effective user or by root and nobody else (group or
// others) may write it; a secret must not be readable by others either.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tessaron::base {

enum class Secrecy {
  kPublic,  // may be read by anyone
  kSecret,  // must not be readable by group or others
};

// Checks the file at path (links followed: what is checked is what is read).
// Nothing to check when it cannot be looked at (a missing file): whoever reads
// it reports that. Errors: "insecure file <path>: owned by another user",
// "... writable by other users", "... readable by other users".
[[nodiscard]] Status CheckTrustedFile(const std::string& path, Secrecy secrecy);

// Checks dir, when present, and each directory above it up to the root, in
// the order from the root down: a directory above dir decides who may replace
// it. A directory with the sticky bit owned by root (like /tmp) may be
// writable by others, since they cannot replace what they do not own. A
// relative dir is taken from the working directory. Errors: "insecure
// directory <path>: owned by another user", "... writable by other users".
[[nodiscard]] Status CheckTrustedDirectory(const std::string& dir);

}  // namespace tessaron::base
