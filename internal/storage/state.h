// The job state store: the active job and the history of ended jobs, kept in one
// JSON file in the data directory.
//
// Every operation reads the file under the store's lock; every changing
// operation then writes it back whole, replacing the file in one step. The
// last record read is kept and used again while the file's identity (device,
// inode, size, modification time) is unchanged (JsonStore), so a change made
// to the file by anyone is seen by the next operation. A file that cannot be
// read or decoded makes every operation fail and is never repaired or reset.
// One agent process owns the file; there is no lock between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/model/records.h"
#include "internal/model/records_json.h"
#include "internal/model/time.h"
#include "internal/storage/json_store.h"

namespace tessaron::storage {

// The job state file's name in the data directory.
inline constexpr std::string_view kStateFile = "state.json";

// The part of a job that its next step belongs to.
enum class JobPhase {
  kInstall,  // the installation steps (after the preflight detectors)
  kVerify,   // the verification steps
};

// The job being run.
struct CurrentJob {
  // Exactly as received, so that it can be verified and decoded again on resume.
  model::SignedEnvelope Envelope;
  std::string JobID;
  std::string Nonce;
  // Index of the next step to run, into the steps of Phase.
  int64_t NextStep = 0;
  JobPhase Phase = JobPhase::kInstall;
  model::Time UpdatedAt;
};

// One job that has ended, whatever its outcome.
struct CompletedJob {
  std::string JobID;
  std::string Nonce;
  model::Time CompletedAt;
  // When the job's signed validity ended; zero when not known (an entry an
  // older build wrote). Until then its nonce must stay in the history.
  model::Time ExpiresAt;
};

// The content of the state file.
struct State {
  std::optional<CurrentJob> Current;
  // Oldest first; at most kMaxCompletedJobs entries after any Complete.
  model::List<CompletedJob> Completed;
};

// The file keeps a job's phase as "verifying": true or false. Found by
// argument-dependent lookup from the record mapping.
bool decodeValue(model::json::detail::Value& v, JobPhase& out,
                 model::json::detail::DecodeFailure& f);
base::Status encodeValue(model::json::Writer& w, JobPhase phase);
inline bool isEmpty(JobPhase phase) { return phase == JobPhase::kInstall; }

}  // namespace tessaron::storage

// The file encoding: keys in this order; the optional parts are left out when empty.
namespace tessaron::model::json {

template <>
struct Fields<storage::CurrentJob> {
  using R = storage::CurrentJob;
  static constexpr auto kList =
      std::make_tuple(Field("envelope", &R::Envelope), Field("job_id", &R::JobID),
                      Field("nonce", &R::Nonce), Field("next_step", &R::NextStep),
                      Field("verifying", &R::Phase), Field("updated_at", &R::UpdatedAt));
};

template <>
struct Fields<storage::CompletedJob> {
  using R = storage::CompletedJob;
  static constexpr auto kList = std::make_tuple(
      Field("job_id", &R::JobID), Field("nonce", &R::Nonce), Field("completed_at", &R::CompletedAt),
      Field("expires_at", &R::ExpiresAt, kOmitEmpty));
};

template <>
struct Fields<storage::State> {
  using R = storage::State;
  static constexpr auto kList = std::make_tuple(Field("current", &R::Current, kOmitEmpty),
                                                Field("completed", &R::Completed, kOmitEmpty));
};

}  // namespace tessaron::model::json

namespace tessaron::storage {

// How many ended jobs the history keeps at least; older entries go once their
// job has expired.
inline constexpr size_t kMaxCompletedJobs = 500;
// The most entries of jobs that have not expired the history holds; while it
// holds this many, no new job becomes active.
inline constexpr size_t kMaxUnexpiredJobs = 5000;

class Store {
 public:
  // A store for the file at path whose time stamps are clock's wall time in
  // UTC (the system's when clock is null). Nothing is read or created until
  // the first operation.
  [[nodiscard]] static Store New(std::string path,
                                 std::shared_ptr<const base::Clock> clock = nullptr);

  // Moving gives the new store a lock of its own; a store must not be moved while
  // one of its operations runs.
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) = delete;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& path() const { return file_.path(); }

  // The state as the file holds it now (the caller owns it); a missing file is the empty state.
  // Errors: "read agent state: <cause>", "parse agent state: <cause>".
  [[nodiscard]] base::Result<State> Load();

  // Makes job the active job, replacing any active one (which does not enter the
  // history), with UpdatedAt set to now. Refused, with nothing written, while
  // the history holds kMaxUnexpiredJobs entries whose job has not expired:
  // "job history holds 5000 jobs that have not expired; no new job is accepted
  // until one expires" (forgetting one could let its job run a second time).
  [[nodiscard]] base::Status SetCurrent(CurrentJob job);

  // Records the active job's progress and stamps its UpdatedAt; its envelope, id
  // and nonce stay. Fails with "cannot advance: no job is active" and writes
  // nothing when no job is active.
  [[nodiscard]] base::Status Advance(int64_t nextStep, JobPhase phase);

  // Ends the active job, whatever its id, and appends {jobID, nonce, now,
  // expiresAt} to the history. While it then holds more than
  // kMaxCompletedJobs entries, entries whose job has expired (expiresAt not
  // after now, or not known) are dropped, oldest first, until
  // kMaxCompletedJobs remain or none has expired; the order of the others is
  // kept. A job is never forgotten while it could still be run.
  [[nodiscard]] base::Status Complete(std::string_view jobID, std::string_view nonce,
                                      model::Time expiresAt = {});

  // Drops the active job without a history entry.
  [[nodiscard]] base::Status ClearCurrent();

  // Whether nonce (compared byte for byte) is the active job's or any history
  // entry's. The file is read under the lock; the comparison runs after it.
  [[nodiscard]] base::Result<bool> HasNonce(std::string_view nonce);

  // The changing operations fail with Load's errors without writing anything,
  // and otherwise with the file system's error, leaving the previous file.

 private:
  Store(std::string path, std::shared_ptr<const base::Clock> clock);

  [[nodiscard]] model::Time now() const;

  JsonStore<State> file_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace tessaron::storage
