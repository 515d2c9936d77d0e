#include "internal/updater/updater.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/atomic_file.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/updater/updater_internal.h"

namespace tessaron::updater {

const base::Error& ErrRestartingForUpdate() {
  static const base::Error kErr("Tessaron is restarting to apply a verified update");
  return kErr;
}

base::Result<std::string> runningExecutable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
    const int err = n < 0 ? errno : ENAMETOOLONG;
    return base::Fail(base::Error::Wrap("locate running Tessaron executable",
                                        base::ErrnoError("readlink", "/proc/self/exe", err)));
  }
  std::string path(buffer, static_cast<size_t>(n));
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::ErrnoError("getcwd", errno));
  return base::JoinPath(cwd, path);
}

base::Status VerifyStageAndApply(ArtifactFile artifact, std::string_view expectedDigest,
                                 std::string_view signature, const signing::Verifier& verifier,
                                 const std::string& dataDirectory, const std::string& executable) {
  TESSARON_ASSIGN_OR_RETURN(const signing::Sha256Digest digest, artifact.Digest());
  const std::string actual =
      base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!base::EqualFoldAscii(base::TrimSpace(expectedDigest), actual)) {
    return base::Fail("update SHA-256 mismatch: expected " + std::string(expectedDigest) +
                      ", got " + actual);
  }
  TESSARON_TRY(verifier.VerifyDetachedDigest(digest, signature));

  const std::string stagingDirectory = base::JoinPath(dataDirectory, "updates");
  TESSARON_TRY(base::MakeDirectories(stagingDirectory, 0700));
  const std::string staged = base::JoinPath(stagingDirectory, newStagedName());
  if (auto linked = artifact.Link(staged); !linked) {
    return base::Fail(base::Error::Wrap("stage Tessaron update", linked.error()));
  }
  if (auto applied = apply(staged, executable); !applied) {
    (void)::unlink(staged.c_str());
    return applied;
  }
  return base::Fail(ErrRestartingForUpdate());
}

}  // namespace tessaron::updater
