#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "internal/base/fd.h"

namespace tessaron::base {

namespace {

Error tooLarge(const std::string& path, size_t limit) {
  return Error::Wrap("read " + path, Error("larger than " + std::to_string(limit) + " bytes"));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // Without O_NONBLOCK opening a FIFO waits for a writer, possibly forever; on a
  // regular file the flag changes nothing. O_NOCTTY keeps a terminal named here
  // from becoming the agent's controlling terminal.
  TESSARON_ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return ReadOpenFile(fd.get(), st, path, limit);
}

Result<std::string> ReadOpenFile(int fd, const struct stat& st, const std::string& path,
                                 size_t limit) {
  // The descriptor is checked, not the path, so a file swapped in after open()
  // cannot slip past. Directories keep the text read() would have given them.
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("read " + path, Error("not a regular file")));
  if (static_cast<unsigned long long>(st.st_size) > limit) return Fail(tooLarge(path, limit));

  std::string content;
  // st_size is only a hint: the file may grow while it is read, and files under
  // /proc report 0. The limit is enforced on what is actually read.
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) return content;
    if (static_cast<size_t>(n) > limit - content.size()) return Fail(tooLarge(path, limit));
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tessaron::base
