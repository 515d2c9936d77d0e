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

base::Error failedWith(const model::Step& step, int code) {
  return base::Error("step " + step.ID + " failed with exit code " + std::to_string(code));
}

}  // namespace

base::Status CheckStep(const model::Step& step) {
  if (step.ID.empty()) return base::Fail("step id is required");
  if (base::TrimSpace(step.Script).empty()) return base::Fail("step script is empty");
  TESSARON_TRY(platform::ValidateShell(step.Shell));
  if (step.TimeoutSeconds > kMaxStepTimeout.count()) {
    return base::Fail("step timeout exceeds " + base::FormatDuration(kMaxStepTimeout));
  }
  // The names alone: the environment the step inherits is not looked at.
  char* const noInherited[] = {nullptr};
  TESSARON_TRY(stepEnvironment(noInherited, step.Environment));
  return {};
}

std::pair<Result, base::Status> Runner::Run(const base::Context& ctx,
                                            const model::Step& step) const {
  if (auto valid = CheckStep(step); !valid) return refuse(valid.error());
  std::chrono::seconds limit = stepTimeLimit(step);

  // Released (and its timer stopped) on every way out of this call.
  auto stepCtx = base::Context::WithTimeout(ctx, limit);
  if (!stepCtx) {
    // Without a context the step cannot be bounded; it counts as not started.
    Result result;
    result.ExitCode = -1;
    return {result, std::unexpected(failedWith(step, -1))};
  }
  auto command = commandForStep(*stepCtx, step);
  if (!command) return refuse(command.error());
  command->workingDir = step.WorkingDir;
  auto env = stepEnvironment(environ, step.Environment);
  if (!env) return refuse(env.error());
  command->environment = lastValueWins(std::move(*env));

  limitedBuffer output;
  auto start = Clock::now();
  base::Result<platform::ExitStatus> status = runCommand(*command, ctx, output);
  Result result;
  result.Duration = Clock::now() - start;
  bool timedOut = stepCtx->DeadlineExceeded();
  result.Output = output.takeString();

  if (timedOut) {
    result.ExitCode = -1;
    return {std::move(result),
            base::Fail("step " + step.ID + " timed out after " + base::FormatDuration(limit))};
  }
  if (status && status->Success()) return {std::move(result), base::Status{}};
  if (ctx.Done()) {
    // The caller's context ended (the agent is stopping) and the step was
    // killed for it: its exit status says nothing about the step.
    result.ExitCode = -1;
    return {std::move(result),
            base::Fail("step " + step.ID + " interrupted: the agent is stopping")};
  }
  // A failure to start, and a wait given up after the caller's context ended,
  // count as -1 like a death by a signal; the message names no cause.
  result.ExitCode = status && status->signal == 0 ? status->code : -1;
  int code = result.ExitCode;
  return {std::move(result), std::unexpected(failedWith(step, code))};
}

}  // namespace tessaron::executor
