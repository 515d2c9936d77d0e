/*
 * Checks one rule after another and returns at the first broken one, so a step with several faults
 * gets the message of the earliest check.
 */
#include "internal/executor/step_rules.h"

#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace tessaron::executor {

base::Result<platform::Shell> ValidateStep(const model::Step& step) {
  if (step.ID.empty()) return base::Fail("step id is required");
  if (base::TrimSpace(step.Script).empty()) return base::Fail("step script is empty");
  TESSARON_ASSIGN_OR_RETURN(const platform::Shell shell, platform::ShellFor(step.Shell));
  if (step.TimeoutSeconds > kMaxStepTimeout.count()) {
    return base::Fail("step timeout exceeds " + base::FormatDuration(kMaxStepTimeout));
  }
  for (const auto& [name, value] : step.Environment) {
    // The length 4 keeps the NUL in the set; without it the view would end after "=" and CR and LF
    // would pass.
    if (name.find_first_of(std::string_view("=\0\r\n", 4)) != std::string::npos) {
      return base::Fail("invalid environment variable name " + base::Quote(name));
    }
  }
  return shell;
}

}  // namespace tessaron::executor
