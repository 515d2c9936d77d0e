#include "internal/executor/runner.h"

#include <unistd.h>

#include "internal/base/text.h"
#include "internal/executor/command.h"
#include "internal/executor/environment.h"
#include "internal/executor/limited_buffer.h"
#include "internal/platform/platform.h"

extern char** environ;

namespace tessaron::executor {

namespace {

using Clock = std::chrono::steady_clock;

std::pair<Result, base::Status> refuse(base::Error err) {
  return {Result{}, std::unexpected(std::move(err))};
}

std::pair<Result, base::Status> ended(Result result, Ending how, int code, base::Status status) {
  result.Ended = how;
  result.Code = code;
  return {std::move(result), std::move(status)};
}

base::Error failedWith(const model::Step& step, int code) {
  return base::Error("step " + step.ID + " failed with exit code " + std::to_string(code));
}

}  // namespace

std::pair<Result, base::Status> Runner::Run(const base::Context& ctx,
                                            const model::Step& step) const {
  auto shell = ValidateStep(step);
  if (!shell) return refuse(shell.error());
  std::chrono::seconds limit = stepTimeLimit(step);

  // Released (and its timer stopped) on every way out of this call.
  auto stepCtx = base::Context::WithTimeout(ctx, limit);
  if (!stepCtx) {
    // Without a context the step cannot be bounded; it counts as not started.
    return ended(Result{}, Ending::kCouldNotStart, 0, base::Fail(failedWith(step, -1)));
  }
  Command command = commandForStep(*stepCtx, *shell, step);
  command.workingDir = step.WorkingDir;
  command.environment = lastValueWins(stepEnvironment(environ, step.Environment));

  limitedBuffer output;
  auto start = Clock::now();
  base::Result<platform::ExitStatus> status = runCommand(command, ctx, output);
  Result result;
  result.Duration = Clock::now() - start;
  bool timedOut = stepCtx->DeadlineExceeded();
  result.Output = output.takeString();

  if (timedOut) {
    return ended(std::move(result), Ending::kTimedOut, 0,
                 base::Fail("step " + step.ID + " timed out after " + base::FormatDuration(limit)));
  }
  if (status && status->Success()) return ended(std::move(result), Ending::kExited, 0, {});
  if (ctx.Done()) {
    // The caller's context ended (the agent is stopping) and the step was
    // killed for it: its exit status says nothing about the step.
    return ended(std::move(result), Ending::kInterrupted, 0,
                 base::Fail("step " + step.ID + " interrupted: the agent is stopping"));
  }
  if (!status) {
    return ended(std::move(result), Ending::kCouldNotStart, 0, base::Fail(failedWith(step, -1)));
  }
  if (status->signal != 0) {
    return ended(std::move(result), Ending::kSignalled, status->signal,
                 base::Fail(failedWith(step, -1)));
  }
  return ended(std::move(result), Ending::kExited, status->code,
               base::Fail(failedWith(step, status->code)));
}

}  // namespace tessaron::executor
