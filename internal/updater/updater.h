// Staging a verified artifact and swapping it in for the running executable.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/signing/verifier.h"
#include "internal/updater/artifact_file.h"

namespace tessaron::updater {

// "Tessaron is restarting to apply a verified update": the sentinel that a
// check returns after a successful swap, recognised by identity through
// wrapping. The process should then end with status 0.
const base::Error& ErrRestartingForUpdate();

// Checks artifact against expectedDigest (hexadecimal, white space around it
// and letter case ignored) and its detached signature, names it in the
// staging directory dataDirectory/updates and swaps it in for the running
// executable (see apply). Returns ErrRestartingForUpdate() after the swap, or
// the first failure:
//   "update SHA-256 mismatch: expected <expectedDigest as given>, got <hex>"
//   the verifier's error
//   "locate running Tessaron executable: <cause>"
//   the staging directory's creation error
//   "stage Tessaron update: <cause>"
//   apply's error, unchanged; the staged file is removed again.
// Nothing gets a staged name before both checks pass, and the artifact's own
// file (see ArtifactFile::New) is gone after any failure.
[[nodiscard]] base::Status VerifyStageAndApply(ArtifactFile artifact,
                                               std::string_view expectedDigest,
                                               std::string_view signature,
                                               const signing::Verifier& verifier,
                                               const std::string& dataDirectory,
                                               const std::string& configPath);

// Package-internal from here on.

// The absolute path of the running executable (from /proc/self/exe), links
// resolved. Errors: "locate running Tessaron executable: <cause>".
[[nodiscard]] base::Result<std::string> runningExecutable();

// VerifyStageAndApply with the executable to replace given, or the running one
// when executable is nullopt.
[[nodiscard]] base::Status verifyStageAndApply(
    ArtifactFile artifact, std::string_view expectedDigest, std::string_view signature,
    const signing::Verifier& verifier, const std::string& dataDirectory,
    const std::string& configPath, const std::optional<std::string>& executable);

// rename(2) as apply calls it; tests pass one that fails.
using RenameCall = std::function<int(const char* from, const char* to)>;

// Swaps staged in for target: staged gets target's permission bits (with the
// set-user-id, set-group-id and sticky bits), target + ".previous" becomes a
// second name of the old executable (a hard link, or a flushed copy where
// linking is impossible), then staged is renamed over target in one step and
// target's directory is flushed. Where staged lies on another file system than
// target (rename reports EXDEV), a flushed copy of staged with those bits is
// made beside target as target + ".new" (an earlier leftover of that name is
// removed first) and renamed over target instead, and staged is removed. At no
// moment is there no file under target's name. On failure target is as it
// was, ".previous" and ".new" are gone and staged is left to the caller;
// errors carry the failing call. configPath is not used on this platform.
[[nodiscard]] base::Status apply(const std::string& staged, const std::string& target,
                                 const std::string& configPath,
                                 const RenameCall& rename = ::rename);

// Copies the file from to the new file to (which must not exist) with mode,
// flushed to stable storage. On failure to is removed.
[[nodiscard]] base::Status copyFile(const std::string& from, const std::string& to, mode_t mode);

}  // namespace tessaron::updater
