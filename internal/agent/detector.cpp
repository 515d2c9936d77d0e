#include <string>

#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace tessaron::agent {

base::Status checkDetector(int64_t softwareID, std::string_view script, std::string_view shell,
                           std::string_view invalid) {
  if (softwareID <= 0 || base::TrimSpace(script).empty()) return base::Fail(std::string(invalid));
  if (auto allowed = platform::ValidateShell(shell); !allowed) {
    return base::Fail(base::Error::Wrap(
        "invalid detector for software " + std::to_string(softwareID), allowed.error()));
  }
  return {};
}

Detection readDetection(const executor::Result& result, const base::Status& status) {
  // Without an error the detector exited 0. With one, only exit code 1 is an
  // answer: a refusal also carries exit code 0, and must not read as
  // "installed".
  if (status) return Detection::kInstalled;
  return result.ExitCode == 1 ? Detection::kNotInstalled : Detection::kUnknown;
}

}  // namespace tessaron::agent
