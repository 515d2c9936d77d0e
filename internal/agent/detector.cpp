/*
 * Refuses a detector that lacks a software id or a script or breaks the step rules, and reads a
 * finished run as installed, not installed or unknown.
 */
#include <string>

#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"
#include "internal/executor/step_rules.h"

namespace tessaron::agent {

base::Status checkDetector(const model::Step& detector, std::string_view invalid) {
  if (detector.SoftwareID <= 0 || base::TrimSpace(detector.Script).empty()) {
    return base::Fail(std::string(invalid));
  }
  // Checked second, so a detector with a blank script is refused in the caller's own words.
  if (auto valid = executor::ValidateStep(detector); !valid) {
    return base::Fail(base::Error::Wrap(
        "invalid detector for software " + std::to_string(detector.SoftwareID), valid.error()));
  }
  return {};
}

Detection readDetection(const executor::Result& result) {
  if (result.ExitedWith(0)) return Detection::kInstalled;
  return result.ExitedWith(1) ? Detection::kNotInstalled : Detection::kUnknown;
}

}  // namespace tessaron::agent
