// An exclusive advisory lock on a directory, for processes that must not share
// one.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tessaron::base {

// The name of the lock file inside a locked directory.
inline constexpr const char* kLockFileName = "tessaron.lock";

// Kind of LockDirectory failures where another open descriptor holds the lock,
// in this process or another.
const Error& ErrLockHeld();

// Takes an exclusive flock, without waiting, on the file kLockFileName inside
// the existing directory dir, creating it (mode 0600) when missing. Only the
// process's effective user can open that file, so no other user can take the
// lock, whoever may read dir: an existing lock file owned by another user is
// refused, and one of ours that others may open is made 0600 again. The file
// stays when the lock ends. The lock lasts as long as the returned descriptor:
// it is released when the Fd is closed or the process ends, however it ends,
// and programs the process executes do not inherit it. Advisory: it keeps out
// only those who ask for it.
//
// Errors: "open <dir>/tessaron.lock: <reason>" (of kind ErrNotExist() when dir
// is missing); "insecure file <dir>/tessaron.lock: owned by another user
// (...)" or "...: not a regular file"; "lock <dir>/tessaron.lock: <reason>", of
// kind ErrLockHeld() when the lock is held elsewhere.
[[nodiscard]] Result<Fd> LockDirectory(const std::string& dir);

}  // namespace tessaron::base
