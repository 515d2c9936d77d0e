// The agent: the one service object that ties the configuration, the
// verifier, the control plane, the two state stores, the step runner, the
// reboot, the update check and the clock together.
//
// Its operations run on the service's one loop thread, one after another. New
// assembles it from the real collaborators; tests assemble it from their own
// (collaborators.h) and reach its package-internal operations through a
// friend TestPeer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/acceptance.h"
#include "internal/agent/collaborators.h"
#include "internal/agent/schedule.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"
#include "internal/model/records.h"
#include "internal/model/time.h"
#include "internal/signing/verifier.h"
#include "internal/storage/state.h"

namespace tessaron::agent {

// What an agent is assembled from besides its configuration: the interfaces
// it reaches the world through (collaborators.h). None may be null.
struct Collaborators {
  std::unique_ptr<ControlPlane> client;
  std::unique_ptr<JobStore> store;
  std::unique_ptr<InventoryStore> inventoryStore;
  std::unique_ptr<StepRunner> runner;
  std::unique_ptr<Rebooter> rebooter;
  std::unique_ptr<UpdateCheck> updateChecker;
  std::shared_ptr<Clock> clock;
};

class Agent {
 public:
  // An agent of the configuration cfg that trusts trusted and logs to log
  // (neither null), with what collaborators hands in. lock,
  // the data directory's (base::LockDirectory), is held as long as the agent
  // lives. pollInterval and updateInterval are cfg's seconds. id is the
  // agent id the control plane knows it by (for Describe alone).
  Agent(config::Config cfg, std::shared_ptr<const signing::Verifier> trusted,
        std::shared_ptr<const base::Logger> log, Collaborators collaborators, base::Fd lock = {},
        std::string id = {});

  // Who and where the agent is, for the log at start: "agent <id>, vm_id
  // <vm_id>, control plane <url>, data directory <path>", control characters
  // in the values escaped (base::EscapeControls).
  [[nodiscard]] std::string Describe() const;

  // The service loop: resumes the stored job, then until context ends checks
  // for updates when due, sends a heartbeat, accepts the catalogue and runs
  // the job it may carry, scans the inventory when idle and due, and waits
  // for the next poll. Returns nothing when context ends, a reboot was
  // scheduled or an update swapped in; the error of a state file that cannot
  // be read inside the loop otherwise. Everything else is logged.
  [[nodiscard]] base::Status Run(const base::Context& context);

 private:
  friend struct TestPeer;

  // Verifies a detector catalogue, checks it against the acceptance rules and
  // stores it; nothing is stored unless every rule passes. The first failure,
  // in this order, is returned:
  //   the verifier's error, unchanged;
  //   "detector catalog exceeds size limit" (payload over kMaxCatalogPayloadBytes);
  //   "parse signed detector catalog: <cause>";
  //   "detector catalog identity or schema is invalid" (schema not 1, another
  //     machine's vm_id, empty version);
  //   "detector catalog contains too many entries" (over kMaxCatalogDetectors);
  //   per detector in order: "detector catalog contains an invalid or duplicate
  //     entry" (id not positive or seen before, blank script), then
  //     "invalid detector for software <id>: <refusal>" (a rule of every
  //     step that the detector breaks: executor::ValidateStep);
  //   the inventory store's error.
  [[nodiscard]] base::Status acceptDetectorCatalog(const model::SignedEnvelope& envelope);

  // Runs every detector of the stored catalogue, one after another, uploads
  // the results that changed (all of them as a full snapshot when one is due)
  // and records the scan. Does nothing without a stored catalogue. A detector
  // exits 0 when its software is installed (its first output line is the
  // version, unless it is sensitive), 1 when it is not; any other outcome,
  // a refusal by the runner included, carries the stored result forward with
  // the runner's error. Returns the store's errors and the upload's error
  // (then nothing is recorded, and the next scan sends the same changes).
  [[nodiscard]] base::Status scanInventory(const base::Context& context);

  // Jobs. A job runs on the caller's thread from acceptance to its end, its
  // progress persisted in store after every step, every status change reported
  // to the control plane (a report that fails is logged and the job goes on).

  // Verifies a job envelope, then CheckJob (acceptance.h) for this machine
  // with the clock; no side effects. Errors: the verifier's, then CheckJob's.
  [[nodiscard]] base::Result<model::Job> parseAndValidate(const model::SignedEnvelope& envelope,
                                                          bool resuming) const;

  // The id in the envelope's payload when its signature is good and it holds
  // one as a string, whatever else is wrong with it; empty otherwise.
  [[nodiscard]] std::string jobIDOf(const model::SignedEnvelope& envelope) const;

  // Accepts a job that arrived in a heartbeat answer and runs it to its end.
  // Refusals are returned with nothing reported or written, marked with
  // ErrJobRefused(): the validation's errors, "job nonce has already been
  // seen", the store's errors before the job is stored. Otherwise execute's
  // result.
  [[nodiscard]] base::Status start(const base::Context& context,
                                   const model::SignedEnvelope& envelope);
  // Continues the job the store still holds, if any. A persisted job that no
  // longer passes validation is dropped unreported: "discard invalid persisted
  // job: <cause>". A NextStep below 0 (a damaged file) fails the job.
  [[nodiscard]] base::Status resume(const base::Context& context);
  // Runs an accepted job through preflight detection, the installation steps,
  // the verification steps and its completion, from the progress in current.
  [[nodiscard]] base::Status execute(const base::Context& context, const model::Job& job,
                                     storage::CurrentJob current);
  // Runs steps[first...] of one phase; skips installation steps whose software
  // installed says is present. ErrRebootScheduled() after a step that asked
  // for a reboot.
  [[nodiscard]] base::Status runSteps(const base::Context& context, const model::Job& job,
                                      const std::vector<model::Step>& steps, int64_t first,
                                      storage::JobPhase phase,
                                      const std::map<int64_t, bool>& installed);
  // Runs the recipe's preflight detectors: software id -> installed. A
  // detector that neither exits 0 nor 1, or that the runner refused, fails:
  // "preflight detector for software <id> failed: <cause>".
  [[nodiscard]] base::Result<std::map<int64_t, bool>> detectRecipeSoftware(
      const base::Context& context, const std::vector<model::Step>& detectors);
  // Ends a job that ran all its steps: Complete, then the "succeeded" report,
  // the completion line and an inventory scan. When Complete fails the job is
  // kept as unrecordedEnd and the store's error is returned.
  [[nodiscard]] base::Status finishSucceeded(const base::Context& context, const model::Job& job);
  // Ends a job as failed (report, then Complete) and returns err, joined with
  // the store's error when Complete fails (the job is then kept as
  // unrecordedEnd). ErrRebootScheduled() passes untouched.
  [[nodiscard]] base::Status finishFailed(const base::Context& context, const model::Job& job,
                                          const base::Error& err);
  // Writes the end of unrecordedEnd's job again, if there is one, and then
  // sends the report it still owes. A failure is logged and leaves it for the
  // next call. When the store no longer holds that job as active (it was
  // replaced), there is nothing left to write and it is forgotten.
  void recordUnrecordedEnd(const base::Context& context);
  // Sends one report stamped with the clock's wall time; a failure is logged.
  void report(const base::Context& context, const std::string& jobID, model::JobReport report);

  // Nothing but unrecordedEnd_ changes after the agent is assembled.
  config::Config config_;
  // The exclusive lock on the data directory (base::LockDirectory), held from
  // before enrolment until the agent is gone or the process ends; not held by
  // an agent assembled without one.
  base::Fd dataDirectoryLock_;
  std::string agentID_;
  std::unique_ptr<ControlPlane> client_;
  // The one trusted key, shared with the update checker.
  std::shared_ptr<const signing::Verifier> verifier_;
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<InventoryStore> inventoryStore_;
  std::unique_ptr<StepRunner> runner_;
  std::shared_ptr<const base::Logger> logger_;
  std::chrono::seconds pollInterval_;
  std::unique_ptr<UpdateCheck> updateChecker_;
  std::chrono::seconds updateInterval_;
  std::unique_ptr<Rebooter> rebooter_;
  std::shared_ptr<Clock> clock_;

  // A job whose end could not be written to the store (a full disk, say). It
  // stays active in the file; the loop writes its end again before each
  // heartbeat (recordUnrecordedEnd) and never runs its steps again. Changed
  // on the loop's thread only.
  struct UnrecordedEnd {
    model::Job job;
    // True when the job succeeded: its "succeeded" report is still owed. A
    // failed job's report went out before its end was written.
    bool succeeded = false;
  };
  std::optional<UnrecordedEnd> unrecordedEnd_;
};

// Assembles the agent from the configuration file at configPath: the
// configuration, the check that only the agent's user can change the files
// it acts on (CheckTrustedFiles of trusted_files.h: "insecure file <path>:
// <why> (<mode and owner or group>)", "insecure directory ..."), the trusted
// key, the lock on the data directory,
// the identity (enrolling when there is none, which rewrites the configuration
// without its token), then the real collaborators (collaborators.h): the
// signed client, the update checker, the two stores in the data directory,
// the shell runner and the system's reboot, with clock (the one the logger
// stamps with too) for everything that stamps or measures, the job store
// included. The first failure is returned
// unchanged, except those of the data directory's lock: "save private key:
// <cause>" when the directory is missing and cannot be created (0700, with
// parents), "data directory <path> is in use by another tessaron process" when
// another agent holds it, "lock data directory: <cause>" otherwise.
[[nodiscard]] base::Result<Agent> New(const base::Context& context, const std::string& configPath,
                                      const std::string& version,
                                      std::shared_ptr<const base::Logger> logger,
                                      std::shared_ptr<base::Clock> clock);

}  // namespace tessaron::agent
