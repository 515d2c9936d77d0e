// What a staged release must show before it is swapped in: that it is another
// file than the running executable and that it runs and reports the version
// it was published as. Package-internal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::updater {

// How long the staged executable may take to print its version.
inline constexpr std::chrono::seconds kVersionProbeLimit{10};
// The most of its output that is looked at.
inline constexpr int64_t kVersionProbeOutput = 4096;

// The text a version probe printed, white space around it removed, or why
// it gave none.
struct VersionProbe {
  bool ran = false;     // exited with status 0 within the limit
  std::string printed;  // when ran: what it printed; otherwise: why not
};

// Runs staged with the single argument "version", standard input the null
// device, the staging directory as working directory and an environment of
// PATH and LC_ALL=C alone, killed after kVersionProbeLimit. Fails only when
// nothing could be set up; a program that cannot start, ends by a signal or
// with another status, or runs too long comes back as !ran.
[[nodiscard]] VersionProbe probeVersion(const std::string& staged,
                                        std::chrono::nanoseconds limit = kVersionProbeLimit);

// Whether the files at a and b hold the same bytes. Errors carry the failing
// call and path.
[[nodiscard]] base::Result<bool> sameContents(const std::string& a, const std::string& b);

// The refusal of a release published as version whose probe came back as
// probe, or nothing when it printed exactly version:
//   "Tessaron update <version> refused: its executable reports version \"<printed>\""
//   "Tessaron update <version> refused: its executable could not report its
//    version: <why>"
[[nodiscard]] base::Status judgeProbe(std::string_view version, const VersionProbe& probe);

}  // namespace tessaron::updater
