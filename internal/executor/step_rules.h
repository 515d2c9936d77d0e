// The rules a step must meet to run at all. The runner checks them before it
// starts a step, and the agent when it accepts a job or a catalogue, so that a
// step that could never run is refused before anything of its job ran.
#pragma once

#include <chrono>

#include "internal/base/error.h"
#include "internal/model/records.h"
#include "internal/platform/platform.h"

namespace tessaron::executor {

// The largest time limit a step may ask for.
inline constexpr std::chrono::seconds kMaxStepTimeout = std::chrono::hours(6);

// The interpreter that runs step, or the first rule it breaks:
//   "step id is required", "step script is empty" (blank once trimmed), the
//   shell's refusal from platform::ShellFor, "step timeout exceeds 6h0m0s",
//   "invalid environment variable name <quoted name>" (a name holding "=",
//   NUL, CR or LF; the first in the map's order).
// Only ID, Script, Shell, TimeoutSeconds and Environment are read.
[[nodiscard]] base::Result<platform::Shell> ValidateStep(const model::Step& step);

}  // namespace tessaron::executor
