// The step runner: every script the agent runs goes through Runner::Run.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/model/records.h"

namespace tessaron::executor {

// What a step produced, returned beside its error.
struct Result {
  // Standard output and error interleaved as written: at most 1,048,576 bytes,
  // then "\n[output truncated after 1048576 bytes]" when more was written.
  std::string Output;
  // From just before the start until the process and its output were waited for.
  std::chrono::nanoseconds Duration{0};
  // The exit status 0..255; -1 for a time-out, a death by a signal or a failure
  // to start; 0 together with an error when the step was refused.
  int ExitCode = 0;
};

// The largest time limit a step may ask for.
inline constexpr std::chrono::seconds kMaxStepTimeout = std::chrono::hours(6);

// The refusals Run makes before it starts anything, the first that applies:
// "step id is required", "step script is empty" (blank once trimmed), the
// shell's refusal from platform::ValidateShell, "step timeout exceeds 6h0m0s",
// "invalid environment variable name <quoted name>". Also for checking a
// step before it is sent anywhere.
[[nodiscard]] base::Status CheckStep(const model::Step& step);

class Runner {
 public:
  // Runs step under its shell and blocks until the process has ended and its
  // output has been collected. Reads only ID, Shell, Script, Environment,
  // WorkingDir and TimeoutSeconds.
  //
  // Refusals (zero Result, nothing started): CheckStep's.
  // Otherwise the script runs with the agent's environment plus the step's
  // variables (a step variable replaces an inherited one of the same name), in
  // WorkingDir when set, with standard input from the null device. When the time
  // limit (TimeoutSeconds, or 30 minutes when not positive) passes or ctx ends,
  // the interpreter alone is killed with SIGKILL; what it started is not
  // signalled. Background processes that still hold the output are waited for
  // (and what they write is collected) until they close it, but at most 1 s
  // after the time limit passed, and at most a short grace (under a second)
  // after ctx ended; then Run returns with the output read so far and leaves
  // them running. So Run returns at most about 1 s after the time limit.
  // Errors:
  //   "step <ID> timed out after <limit>" when the limit passed before the wait
  //   was over (ExitCode -1, also if the script had exited with 0 and only the
  //   wait for the output was left, and when that wait was given up);
  //   "step <ID> interrupted: the agent is stopping" (ExitCode -1) when ctx
  //   had ended by the time the step was over and it did not succeed: the
  //   kill after ctx ended, a wait for the output given up after ctx ended
  //   (also if the script had exited with 0), ctx already ended at the start;
  //   "step <ID> failed with exit code <N>" for a non-zero exit status, and with
  //   -1 for a death by a signal or a failure to start (missing interpreter or
  //   working directory, a NUL byte in a value).
  // Thread-safe: a Runner keeps nothing between calls.
  [[nodiscard]] std::pair<Result, base::Status> Run(const base::Context& ctx,
                                                    const model::Step& step) const;
};

}  // namespace tessaron::executor
