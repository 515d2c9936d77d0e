// The swap of the executable on this platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/fd.h"
#include "internal/updater/updater_internal.h"

namespace tessaron::updater {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Where staged cannot be renamed over target because they lie on different
// file systems, a copy of it beside target can be, so that the swap stays one
// step.
base::Status replaceByCopy(const std::string& staged, const std::string& target, mode_t mode,
                           const RenameCall& rename) {
  const std::string beside = target + ".new";
  // A leftover of an attempt that a crash cut short would make every later
  // copy fail; nothing else uses the name.
  (void)::unlink(beside.c_str());
  TESSARON_TRY(copyFile(staged, beside, mode));
  if (rename(beside.c_str(), target.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(beside.c_str());
    return base::Fail(base::ErrnoError("rename " + beside, target, err));
  }
  (void)::unlink(staged.c_str());
  return {};
}

}  // namespace

base::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  TESSARON_ASSIGN_OR_RETURN(base::Fd in, base::OpenFile(from, O_RDONLY));
  TESSARON_ASSIGN_OR_RETURN(base::Fd out, base::OpenFile(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto fail = [&](base::Error err) {
    (void)::unlink(to.c_str());
    return base::Fail(std::move(err));
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::ErrnoError("read", from, errno));
    if (n == 0) break;
    if (auto w =
            base::WriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), to);
        !w) {
      return fail(w.error());
    }
  }
  // The mode is set after the file is whole, and explicitly, so that the
  // umask does not take bits away.
  if (::fchmod(out.get(), mode) != 0) return fail(base::ErrnoError("chmod", to, errno));
  if (::fsync(out.get()) != 0) return fail(base::ErrnoError("sync", to, errno));
  return {};
}

base::Status apply(const std::string& staged, const std::string& target, const RenameCall& rename) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0)
    return base::Fail(base::ErrnoError("stat", target, errno));
  const mode_t mode = info.st_mode & 07777;
  if (::chmod(staged.c_str(), mode) != 0) {
    return base::Fail(base::ErrnoError("chmod", staged, errno));
  }

  // The rollback copy is a second name of the old executable, so the target
  // never has to be moved away: a power cut at any point leaves an executable
  // under its name.
  const std::string previous = target + ".previous";
  (void)::unlink(previous.c_str());
  if (::link(target.c_str(), previous.c_str()) != 0) {
    // File systems without hard links, or link protections that refuse one.
    TESSARON_TRY(copyFile(target, previous, mode));
  }
  if (rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    base::Status replaced = err == EXDEV
                                ? replaceByCopy(staged, target, mode, rename)
                                : base::Fail(base::ErrnoError("rename " + staged, target, err));
    if (!replaced) {
      (void)::unlink(previous.c_str());
      return replaced;
    }
  }
  // The swap has happened; flushing the directory makes it survive a power
  // cut. A failure here cannot be undone and the new executable is in place,
  // so it is not reported as a failed swap.
  if (auto dir = base::OpenFile(directoryOf(target), O_RDONLY | O_DIRECTORY)) {
    (void)::fsync(dir->get());
  }
  return {};
}

}  // namespace tessaron::updater
