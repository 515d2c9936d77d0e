#include "internal/updater/updater.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/atomic_file.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/updater/staged_check.h"
#include "internal/updater/updater_internal.h"

namespace tessaron::updater {

const base::Error& ErrRestartingForUpdate() {
  static const base::Error kErr("Tessaron is restarting to apply a verified update");
  return kErr;
}

const base::Error& ErrUpdateRefused() {
  static const base::Error kErr("Tessaron update refused");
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
                                 std::string_view signature, std::string_view version,
                                 const signing::Verifier& verifier,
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
  // Its descriptor is open for writing, and the kernel refuses to run a
  // file that is (ETXTBSY); the staged name is the caller's from here on.
  { const ArtifactFile closed = std::move(artifact); }
  auto refuse = [&](base::Error err) {
    (void)::unlink(staged.c_str());
    return base::Fail(std::move(err));
  };
  // The swap makes the running executable the way back: a release that is
  // the same file would put the way back out of reach, and one that cannot
  // tell its own version would be started by the service manager in vain, or
  // seen as older or newer again after the restart.
  auto same = sameContents(staged, executable);
  if (!same) return refuse(same.error());
  if (*same) {
    return refuse(base::Error::Mark(base::Error("Tessaron update " + std::string(version) +
                                                " refused: it is the running executable"),
                                    ErrUpdateRefused()));
  }
  if (auto judged = judgeProbe(version, probeVersion(staged)); !judged) {
    return refuse(base::Error::Mark(judged.error(), ErrUpdateRefused()));
  }
  if (auto applied = apply(staged, executable); !applied) return refuse(applied.error());
  return base::Fail(ErrRestartingForUpdate());
}

}  // namespace tessaron::updater
