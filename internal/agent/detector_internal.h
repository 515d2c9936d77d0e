// What makes a detector fit to run and what its run says of its software, for
// the catalogue's detectors and a recipe's preflight detectors alike.
// Package-internal.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/executor/runner.h"

namespace tessaron::agent {

// A detector's own fields, in this order: a software id above 0 and a script
// that is not blank once white space is trimmed, which fail with invalid (the
// catalogue and a recipe word that refusal each their own way); then a shell
// that may run here, which fails with "invalid detector for software <id>:
// <the shell's refusal>".
[[nodiscard]] base::Status checkDetector(int64_t softwareID, std::string_view script,
                                         std::string_view shell, std::string_view invalid);

// What one run of a detector says of its software.
enum class Detection {
  kInstalled,     // it exited 0
  kNotInstalled,  // it exited 1
  // Anything else: another exit status, a time-out, a signal, a failure to
  // start, or a refusal by the runner before the start (exit code 0 with an
  // error). The runner's error says why.
  kUnknown,
};

// result and status as the runner returns them (an error for every outcome
// but exit status 0).
[[nodiscard]] Detection readDetection(const executor::Result& result, const base::Status& status);

}  // namespace tessaron::agent
