// Staging a verified artifact and swapping it in for the running executable.
#pragma once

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

// The kind of the errors with which a verified release is refused because
// what it holds cannot be the release it claims to be; fetching it again
// would bring the same refusal.
const base::Error& ErrUpdateRefused();

// Checks artifact against expectedDigest (hexadecimal, white space around it
// and letter case ignored) and its detached signature, names it in the
// staging directory dataDirectory/updates and swaps it in for executable (the
// running one in the service; see apply in updater_internal.h). Returns
// ErrRestartingForUpdate() after the swap, or the first failure:
//   "update SHA-256 mismatch: expected <expectedDigest as given>, got <hex>"
//   the verifier's error
//   the staging directory's creation error
//   "stage Tessaron update: <cause>"
//   "Tessaron update <version> refused: it is the running executable"
//   judgeProbe's refusal (staged_check.h): the staged file, run with
//     "version", must print exactly version
//   apply's error, unchanged; the staged file is removed again.
// The refusals are of the kind ErrUpdateRefused(); after them, as after
// apply's error, the staged file is gone and executable + ".previous" is as
// it was.
// Nothing gets a staged name before both checks pass, and the artifact's own
// file (see ArtifactFile::New) is gone after any failure.
[[nodiscard]] base::Status VerifyStageAndApply(ArtifactFile artifact,
                                               std::string_view expectedDigest,
                                               std::string_view signature, std::string_view version,
                                               const signing::Verifier& verifier,
                                               const std::string& dataDirectory,
                                               const std::string& executable);

}  // namespace tessaron::updater
