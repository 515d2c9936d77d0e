// An exclusive advisory lock on a directory, for processes that must not share
// one.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tessaron::base {

// Kind of LockDirectory failures where another open descriptor holds the lock,
// in this process or another.
const Error& ErrLockHeld();

// Opens the existing directory dir (read-only, close-on-exec) and takes an
// exclusive flock on it without waiting. Nothing is created in dir. The lock
// lasts as long as the returned descriptor: it is released when the Fd is closed
// or the process ends, however it ends, and programs the process executes do not
// inherit it. Advisory: it keeps out only those who ask for it.
//
// Errors: "open <dir>: <reason>" (of kind ErrNotExist() when dir is missing);
// "lock <dir>: <reason>", of kind ErrLockHeld() when the lock is held elsewhere.
[[nodiscard]] Result<Fd> LockDirectory(const std::string& dir);

}  // namespace tessaron::base
