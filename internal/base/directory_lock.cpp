#include "internal/base/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_trust.h"
#include "internal/base/path.h"

namespace tessaron::base {

const Error& ErrLockHeld() {
  static const Error kind("locked by another process");
  return kind;
}

Result<Fd> LockDirectory(const std::string& dir) {
  // A file rather than the directory itself: anyone who can read a directory
  // can open it and take its lock, and so stop the agent from starting.
  const std::string path = JoinPath(dir, kLockFileName);
  TESSARON_ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("insecure file " + path + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(OwnedByAnotherUser("file", path, st));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return Fail(ErrnoError("chmod", path, errno));
  }
  // flock rather than a POSIX record lock: a record lock belongs to the process
  // and goes away when any descriptor of the file is closed.
  // Without waiting, so a second process says so at once instead of hanging.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Error failure = ErrnoError("lock", path, err);
    if (err == EWOULDBLOCK) return Fail(Error::OfKind(failure.message(), ErrLockHeld()));
    return Fail(failure);
  }
  return fd;
}

}  // namespace tessaron::base
