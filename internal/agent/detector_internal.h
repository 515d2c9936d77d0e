// What makes a detector fit to run and what its run says of its software, for
// the catalogue's detectors and a recipe's preflight detectors alike.
// Package-internal.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/executor/runner.h"
#include "internal/model/records.h"

namespace tessaron::agent {

// A detector (a recipe's, or a catalogue's as DetectorStep of acceptance.h
// makes it), in this
// order: a software id above 0 and a script that is not blank once white
// space is trimmed, which fail with invalid (the catalogue and a recipe word
// that refusal each their own way); then the rules of every step
// (executor::ValidateStep), which fail with "invalid detector for software
// <id>: <the rule's refusal>".
[[nodiscard]] base::Status checkDetector(const model::Step& detector, std::string_view invalid);

// What one run of a detector says of its software.
enum class Detection {
  kInstalled,     // it exited 0
  kNotInstalled,  // it exited 1
  // Any other ending (executor::Ending): another exit status, a time-out, a
  // signal, a failure to start, a refusal by the runner. The runner's error
  // says why.
  kUnknown,
};

// What the run that produced result says.
[[nodiscard]] Detection readDetection(const executor::Result& result);

}  // namespace tessaron::agent
