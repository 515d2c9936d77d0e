#include "internal/control/file_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/base/atomic_file.h"
#include "internal/base/fd.h"
#include "internal/base/path.h"

namespace tessaron::control {
namespace {

// As much as the key file takes on disk (one block): a file system without a
// free block refuses it.
constexpr size_t kProbeBytes = 4096;

base::Status writeProbe(base::Fd fd, const std::string& path) {
  TESSARON_TRY(base::WriteAll(fd.get(), std::string(kProbeBytes, '\0'), path));
  // Some file systems report a full disk or a failed device only when the data
  // is flushed.
  if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync", path, errno));
  if (::close(fd.Release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return {};
}

}  // namespace

base::Status ensureWritableDirectory(const std::string& dir) {
  TESSARON_TRY(base::MakeDirectories(dir, 0700));
  std::string path = base::JoinPath(dir, "write-probe.XXXXXX");
  // A name of its own, created exclusively (mode 0600): never another file.
  const int raw = ::mkostemp(path.data(), O_CLOEXEC);
  if (raw < 0) return base::Fail(base::ErrnoError("create temporary file in", dir, errno));
  base::Status written = writeProbe(base::Fd(raw), path);
  if (::unlink(path.c_str()) != 0 && written) {
    return base::Fail(base::ErrnoError("remove", path, errno));
  }
  return written;
}

std::string hostNameFrom(int (*get)(char* name, size_t len)) {
  // Room for the longest name and its NUL: with one byte less a name of
  // HOST_NAME_MAX bytes does not fit and the call fails.
  char name[HOST_NAME_MAX + 1] = {};
  if (get(name, sizeof name) != 0) return "";
  return std::string(name, ::strnlen(name, sizeof name));
}

std::string hostName() { return hostNameFrom(::gethostname); }

}  // namespace tessaron::control
