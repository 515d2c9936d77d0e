/*
 * Carries a signed job from acceptance to its recorded end. start checks the envelope and stores
 * the job, resume reads a stored job back, and both enter execute, which runs preflight detectors,
 * installation steps and verification steps and closes through finishSucceeded or finishFailed.
 * The store's phase and next step are the record of progress: a step is persisted as done before
 * it is reported as done, so a restart continues behind it. An end that cannot be written is kept
 * in unrecordedEnd_ for recordUnrecordedEnd. Reports are best effort and do not stop a job.
 */
#include <chrono>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"

namespace tessaron::agent {
namespace {

// "<first>; additionally failed to persist terminal state: <second>": the text
// of both, but only second (and its causes) stays reachable by Is(): the job
// failed for first, and the end could not be written for second.
base::Error joinPersistFailure(const base::Error& first, const base::Error& second) {
  return base::Error::WithText(
      first.message() + "; additionally failed to persist terminal state: " + second.message(),
      second);
}

// How long the report of a job that ends because the agent stops may take.
constexpr std::chrono::seconds kFinalReportLimit{10};

constexpr std::string_view kSensitivePlaceholder =
    "[output hidden because this step is marked sensitive]";

// The recipe of an accepted job (acceptance refuses a job without one).
const model::Recipe& recipeOf(const model::Job& job) {
  static const model::Recipe kNone;
  return job.Recipe ? *job.Recipe : kNone;
}

// index counts from 0, while the log lines of runSteps count from 1.
model::JobReport stepReport(const char* status, const model::Step& step, int64_t index,
                            std::string message = {}, std::string output = {}) {
  model::JobReport r;
  r.Status = status;
  r.StepID = step.ID;
  r.StepIndex = index;
  r.Message = std::move(message);
  r.Output = std::move(output);
  return r;
}

model::JobReport jobReport(const char* status, std::string message) {
  model::JobReport r;
  r.Status = status;
  r.Message = std::move(message);
  return r;
}

}  // namespace

std::string stepDurationText(std::chrono::nanoseconds d) {
  // Adding half a millisecond before the floor rounds to the nearest, halves up: 499,999 ns become
  // 0s and 500,000 ns become 1ms.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
  return base::FormatDuration(ms);
}

const base::Error& ErrRebootScheduled() {
  static const base::Error kErr("reboot scheduled");
  return kErr;
}

void Agent::report(const base::Context& context, const std::string& jobID,
                   model::JobReport report) {
  // Set here for every report, whatever the caller filled in. A failure to send is only logged, so
  // callers go on without checking.
  report.OccurredAt = wallTime(*clock_);
  if (base::Status sent = client_->Report(context, jobID, report); !sent) {
    logger_->Log("could not report job " + jobID + " status " + report.Status + ": " +
                 sent.error().message());
  }
}

const base::Error& ErrJobRefused() {
  static const base::Error kErr("job refused");
  return kErr;
}

// Failures up to and including SetCurrent are marked ErrJobRefused with their text unchanged, and
// nothing has been reported or run by then. Later errors come from execute without that mark,
// which lets a caller tell a refused job from a failed one.
base::Status Agent::start(const base::Context& context, const model::SignedEnvelope& envelope) {
  auto refused = [](const base::Error& err) {
    return base::Fail(base::Error::Mark(err, ErrJobRefused()));
  };
  auto job = parseAndValidate(envelope, false);
  if (!job) return refused(job.error());
  auto seen = store_->HasNonce(job->Nonce);
  if (!seen) return refused(seen.error());
  if (*seen) return refused(base::Error("job nonce has already been seen"));
  storage::CurrentJob current;
  current.Envelope = envelope;
  current.JobID = job->ID;
  current.Nonce = job->Nonce;
  // Stored before the first report and step, so a restart from here on finds the job and its
  // nonce.
  if (auto stored = store_->SetCurrent(current); !stored) return refused(stored.error());
  report(context, job->ID, jobReport(model::kStatusAccepted, "signed job accepted"));
  return execute(context, *job, std::move(current));
}

// Validates the stored envelope again before running anything. It does not ask HasNonce, which
// already knows the nonce of the active job and would refuse it.
base::Status Agent::resume(const base::Context& context) {
  TESSARON_ASSIGN_OR_RETURN(storage::State state, store_->Load());
  if (!state.Current) return {};
  auto job = parseAndValidate(state.Current->Envelope, true);
  if (!job) {
    // The job cannot be trusted any more; it is dropped without a trace in the
    // history, and a failure to drop it shows again at the next start.
    (void)store_->ClearCurrent();
    return base::Fail(base::Error::Wrap("discard invalid persisted job", job.error()));
  }
  logger_->Log("resuming job " + job->ID + " at step " + std::to_string(state.Current->NextStep));
  return execute(context, *job, std::move(*state.Current));
}

// Enters at the stored phase and step. A resume during installation runs the detectors again, so
// software found by then has its remaining steps skipped; a resume during verification goes
// straight to the verification steps.
base::Status Agent::execute(const base::Context& context, const model::Job& job,
                            storage::CurrentJob current) {
  if (current.NextStep < 0) {
    // Never written by the agent: the state file was damaged. Running from an
    // invented position could repeat or skip steps, so the job ends here.
    return finishFailed(context, job,
                        base::Error("persisted job progress is invalid: next step " +
                                    std::to_string(current.NextStep) + " is negative"));
  }
  const model::Recipe& recipe = recipeOf(job);
  if (current.Phase == storage::JobPhase::kInstall) {
    auto installed = detectRecipeSoftware(context, model::Items(recipe.Detectors));
    if (!installed) return finishFailed(context, job, installed.error());
    if (auto ran = runSteps(context, job, model::Items(recipe.Steps), current.NextStep,
                            storage::JobPhase::kInstall, *installed);
        !ran) {
      return finishFailed(context, job, ran.error());
    }
    // Phase and step change in one call, so a restart does not read an installation position as a
    // place in the verification list.
    if (auto advanced = store_->Advance(0, storage::JobPhase::kVerify); !advanced) {
      return finishFailed(context, job, advanced.error());
    }
    current.NextStep = 0;
    current.Phase = storage::JobPhase::kVerify;
  }
  // The empty map is enough, since runSteps looks at it only for installation steps.
  if (auto ran = runSteps(context, job, model::Items(recipe.Verify), current.NextStep,
                          storage::JobPhase::kVerify, {});
      !ran) {
    return finishFailed(context, job, ran.error());
  }
  return finishSucceeded(context, job);
}

// Writes the end before reporting it, so success is not announced while the store still holds the
// job as active. The scan comes last, and its failure does not change the job's result.
base::Status Agent::finishSucceeded(const base::Context& context, const model::Job& job) {
  if (auto completed = store_->Complete(job.ID, job.Nonce, job.ExpiresAt); !completed) {
    // The job stays active at the end of its verification list: the loop
    // writes its end again, and so would a resume after a restart.
    unrecordedEnd_ = UnrecordedEnd{.job = job, .succeeded = true};
    return completed;
  }
  report(context, job.ID, jobReport(model::kStatusSucceeded, "recipe completed and verified"));
  const model::Recipe& recipe = recipeOf(job);
  logger_->Log("job " + job.ID + " (" + recipe.ID + "@" + recipe.Version + ") completed");
  if (auto scanned = scanInventory(context); !scanned) {
    logger_->Log("post-job inventory scan failed: " + scanned.error().message());
  }
  return {};
}

// Retries an end the store could not take earlier, without running a step. A failed job is only
// written, since finishFailed has already tried to report it; a succeeded one goes through
// finishSucceeded, which still owes the report.
void Agent::recordUnrecordedEnd(const base::Context& context) {
  if (!unrecordedEnd_) return;
  // Moved to a local first: finishSucceeded may assign unrecordedEnd_ while job is still in use.
  UnrecordedEnd pending = std::move(*unrecordedEnd_);
  unrecordedEnd_.reset();
  const model::Job& job = pending.job;
  auto logFailure = [&](const base::Error& err) {
    logger_->Log("could not record the end of job " + job.ID + ": " + err.message());
  };
  auto state = store_->Load();
  if (!state) {
    logFailure(state.error());
    // Only after logFailure, which reads the job id out of pending.
    unrecordedEnd_ = std::move(pending);
    return;
  }
  const std::optional<storage::CurrentJob>& current = state->Current;
  // Another job is active now, or none, so the pending end has nothing left to close and is
  // forgotten.
  if (!current || current->JobID != job.ID || current->Nonce != job.Nonce) return;
  if (pending.succeeded) {
    // Sets unrecordedEnd_ again when the write fails once more.
    if (auto finished = finishSucceeded(context, job); !finished) logFailure(finished.error());
    return;
  }
  if (auto completed = store_->Complete(job.ID, job.Nonce, job.ExpiresAt); !completed) {
    logFailure(completed.error());
    unrecordedEnd_ = std::move(pending);
  }
}

// Stops at the first detector without a clear answer, so no step runs on a guess. Of two detectors
// for one software id the later answer stays. Software without a detector has no entry, and its
// steps run.
base::Result<std::map<int64_t, bool>> Agent::detectRecipeSoftware(
    const base::Context& context, const std::vector<model::Step>& detectors) {
  std::map<int64_t, bool> installed;
  for (const model::Step& detector : detectors) {
    const auto [result, status] = runner_->Run(context, detector);
    switch (readDetection(result)) {
      case Detection::kInstalled:
        installed[detector.SoftwareID] = true;
        break;
      case Detection::kNotInstalled:
        installed[detector.SoftwareID] = false;
        break;
      case Detection::kUnknown:
        return base::Fail(base::Error::Wrap(
            "preflight detector for software " + std::to_string(detector.SoftwareID) + " failed",
            status.error()));
    }
  }
  return installed;
}

// Runs the list from first on and stores i + 1 after each step: once index 1 is done, the store
// names 2. A restart between Run and Advance therefore runs that step again.
base::Status Agent::runSteps(const base::Context& context, const model::Job& job,
                             const std::vector<model::Step>& steps, int64_t first,
                             storage::JobPhase phase, const std::map<int64_t, bool>& installed) {
  const bool verifying = phase == storage::JobPhase::kVerify;
  const char* word = verifying ? model::kStatusVerifying : model::kStatusRunning;
  const auto count = static_cast<int64_t>(steps.size());
  for (int64_t i = first; i < count; ++i) {
    const model::Step& step = steps[static_cast<std::size_t>(i)];
    // Verification steps are not skipped, and an id below 1 ties a step to no software, so it runs
    // in any case.
    if (!verifying && step.SoftwareID >= 1) {
      if (auto known = installed.find(step.SoftwareID); known != installed.end() && known->second) {
        TESSARON_TRY(store_->Advance(i + 1, phase));
        logger_->Log("job " + job.ID + ": step " + std::to_string(i + 1) + "/" +
                     std::to_string(count) + " (" + step.ID + ") skipped: software " +
                     std::to_string(step.SoftwareID) + " is already installed");
        report(context, job.ID,
               stepReport(word, step, i, "already installed; installation step skipped"));
        continue;
      }
    }
    logger_->Log("job " + job.ID + ": " + word + " step " + std::to_string(i + 1) + "/" +
                 std::to_string(count) + " (" + step.ID + ")");
    report(context, job.ID, stepReport(word, step, i, step.Title));
    const auto [result, status] = runner_->Run(context, step);
    // The placeholder replaces even an empty output, so a report does not show whether a sensitive
    // step printed anything.
    const std::string_view shown = step.Sensitive ? kSensitivePlaceholder : result.Output;
    if (!status) {
      if (shown.empty()) return status;
      return base::Fail(base::Error::WithText(
          status.error().message() + "; output: " + sanitize(shown), status.error()));
    }
    TESSARON_TRY(store_->Advance(i + 1, phase));
    report(context, job.ID,
           stepReport(word, step, i, "completed in " + stepDurationText(result.Duration),
                      sanitize(shown)));
    // Progress is already stored, so the resume after the reboot starts at the next step and does
    // not reboot again.
    if (step.RebootAfter) {
      report(context, job.ID, stepReport(model::kStatusWaitingForReboot, step, i));
      if (auto rebooted = rebooter_->Reboot(); !rebooted) {
        return base::Fail(
            base::Error::Wrap("schedule reboot after step " + step.ID, rebooted.error()));
      }
      logger_->Log("job " + job.ID + ": reboot requested after step " + step.ID);
      // An error and not a success, so that execute does not go on to the next phase.
      return base::Fail(ErrRebootScheduled());
    }
  }
  return {};
}

// Reports first and writes second, the reverse of finishSucceeded. Returns err even when the end
// was recorded, so the caller learns why the job failed.
base::Status Agent::finishFailed(const base::Context& context, const model::Job& job,
                                 const base::Error& err) {
  // A pause and not a failure: the job must stay active for resume, so nothing is reported or
  // completed.
  if (err.Is(ErrRebootScheduled())) return base::Fail(err);
  if (context.Done()) {
    // The agent is stopping (SIGINT) and the job ends here, recorded as
    // failed: the control plane is told with an attempt of its own, bounded
    // so that the stop is not held up for long.
    auto bounded = base::Context::WithTimeout(base::Context::Background(), kFinalReportLimit);
    if (bounded) {
      report(*bounded, job.ID, jobReport(model::kStatusFailed, sanitize(err.message())));
    } else {
      logger_->Log("could not report job " + job.ID +
                   " status failed: " + bounded.error().message());
    }
  } else {
    report(context, job.ID, jobReport(model::kStatusFailed, sanitize(err.message())));
  }
  if (auto completed = store_->Complete(job.ID, job.Nonce, job.ExpiresAt); !completed) {
    unrecordedEnd_ = UnrecordedEnd{.job = job, .succeeded = false};
    return base::Fail(joinPersistFailure(err, completed.error()));
  }
  return base::Fail(err);
}

}  // namespace tessaron::agent
