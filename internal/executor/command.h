// The prepared process of one step and how it is run: started under a
// context, its output drained into a limitedBuffer, killed when the context
// ends, and waited for together with its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/executor/limited_buffer.h"
#include "internal/model/records.h"
#include "internal/platform/platform.h"
#include "internal/platform/process.h"

namespace tessaron::executor {

struct Command {
  base::Context context;  // when it ends, the interpreter is killed
  std::string program;    // absolute path of the interpreter
  std::vector<std::string> args;
  std::string workingDir;                               // empty: the agent's own
  std::optional<std::vector<std::string>> environment;  // nullopt: the agent's own
};

// The step's time limit: TimeoutSeconds when positive, otherwise 30 minutes.
// Whether it is allowed is the caller's business.
[[nodiscard]] std::chrono::seconds stepTimeLimit(const model::Step& step);

// The command that runs step's script under shell (ValidateStep's, for step):
// the interpreter by absolute path, the script one argument, exactly as written.
[[nodiscard]] Command commandForStep(const base::Context& ctx, const platform::Shell& shell,
                                     const model::Step& step);

// Starts the command with standard output and error into one pipe drained into
// out, and returns the process's status once it has been waited for and every
// holder of the pipe has closed it. When the command's context ends first, the
// process itself (not what it started) is sent SIGKILL at once. The processes
// that still hold the pipe, whether the process was killed or had already
// exited, are then given 1 s more after the command's context ended, and a
// short grace (well under a second) after caller (the context the command's
// context was derived from) ended, whichever is over first; after it the wait
// is given up, with what was read kept in out, and they are left running.
// Fails, with nothing started, when the command's context has already ended
// or the process cannot be started ("start <program>: <reason>"); fails after
// the start when the wait for the pipe was given up ("stop waiting for the
// step's output: " and why the context that set the time ended, such as
// "context canceled" or "context deadline exceeded").
[[nodiscard]] base::Result<platform::ExitStatus> runCommand(const Command& command,
                                                            const base::Context& caller,
                                                            limitedBuffer& out);

}  // namespace tessaron::executor
