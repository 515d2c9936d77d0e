// The step runner: every script the agent runs goes through Runner::Run.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/executor/step_rules.h"
#include "internal/model/records.h"

namespace tessaron::executor {

// How a step ended.
enum class Ending {
  kRefused,        // it broke a rule of ValidateStep and was not started
  kCouldNotStart,  // it could not be started: a missing interpreter or working
                   // directory, a NUL byte in a value
  kExited,         // its interpreter exited; Result::Code is the status
  kSignalled,      // a signal ended it (or its status was lost: SIGKILL);
                   // Result::Code is the signal's number
  kTimedOut,       // its time limit passed before it was over
  kInterrupted,    // the caller's context ended before it was over
};

// What a step produced, returned beside its error.
struct Result {
  // Standard output and error interleaved as written: at most 1,048,576 bytes,
  // then "\n[output truncated after 1048576 bytes]" when more was written.
  std::string Output;
  // From just before the start until the process and its output were waited for.
  std::chrono::nanoseconds Duration{0};
  Ending Ended = Ending::kRefused;
  // The exit status 0..255 for kExited, the signal's number for kSignalled,
  // 0 otherwise.
  int Code = 0;

  // True when it exited with status code.
  [[nodiscard]] bool ExitedWith(int code) const { return Ended == Ending::kExited && Code == code; }
};

class Runner {
 public:
  // Runs step under its shell and blocks until the process has ended and its
  // output has been collected. Reads only ID, Shell, Script, Environment,
  // WorkingDir and TimeoutSeconds.
  //
  // Refusals (an empty Result ended kRefused, nothing started): ValidateStep's
  // (step_rules.h).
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
  // Errors, with how the step ended:
  //   "step <ID> timed out after <limit>" (kTimedOut) when the limit passed
  //   before the wait was over (also if the script had exited with 0 and only
  //   the wait for the output was left, and when that wait was given up);
  //   "step <ID> interrupted: the agent is stopping" (kInterrupted) when ctx
  //   had ended by the time the step was over and it did not succeed: the
  //   kill after ctx ended, a wait for the output given up after ctx ended
  //   (also if the script had exited with 0), ctx already ended at the start;
  //   "step <ID> failed with exit code <N>" for a non-zero exit status
  //   (kExited), and with -1 for a death by a signal (kSignalled) or a failure
  //   to start (kCouldNotStart: a missing interpreter or working directory, a
  //   NUL byte in a value).
  // Thread-safe: a Runner keeps nothing between calls.
  [[nodiscard]] std::pair<Result, base::Status> Run(const base::Context& ctx,
                                                    const model::Step& step) const;
};

}  // namespace tessaron::executor
