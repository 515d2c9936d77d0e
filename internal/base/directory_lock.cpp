#include "internal/base/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>

namespace tessaron::base {

const Error& ErrLockHeld() {
  static const Error kind("locked by another process");
  return kind;
}

Result<Fd> LockDirectory(const std::string& dir) {
  // flock rather than a POSIX record lock: a record lock belongs to the process
  // and goes away when any descriptor of the file is closed, and it needs a
  // descriptor open for writing, which a directory cannot have.
  TESSARON_ASSIGN_OR_RETURN(Fd fd, OpenFile(dir, O_RDONLY | O_DIRECTORY));
  // Without waiting, so a second process says so at once instead of hanging.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Error failure = ErrnoError("lock", dir, err);
    if (err == EWOULDBLOCK) return Fail(Error::OfKind(failure.message(), ErrLockHeld()));
    return Fail(failure);
  }
  return fd;
}

}  // namespace tessaron::base
