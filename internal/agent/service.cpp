#include <algorithm>
#include <chrono>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/agent/trusted_files.h"
#include "internal/base/atomic_file.h"
#include "internal/base/directory_lock.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/control/client.h"
#include "internal/control/enrollment.h"
#include "internal/control/http_client.h"
#include "internal/updater/checker.h"
#include "internal/updater/updater.h"

namespace tessaron::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstBackoff = 5s;
constexpr std::chrono::seconds kMaxBackoff = 300s;
constexpr std::chrono::seconds kMinPollAfter = 5s;
constexpr std::chrono::seconds kMaxPollAfter = 3600s;
constexpr std::chrono::hours kScanInterval{1};

// The two sentinels after which the process ends so that the service manager
// starts it again: the machine is going down, or a new executable is in place.
bool endsTheService(const base::Error& err) {
  return err.Is(ErrRebootScheduled()) || err.Is(updater::ErrRestartingForUpdate());
}

}  // namespace

base::Result<Agent> New(const base::Context& context, const std::string& configPath,
                        const std::string& version, std::shared_ptr<const base::Logger> logger,
                        std::shared_ptr<base::Clock> clock) {
  TESSARON_ASSIGN_OR_RETURN(config::Config cfg, config::Load(configPath));
  // Before anything is acted on: the key is read, the directory made and
  // locked, the identity loaded or an enrolment sent.
  TESSARON_TRY(CheckTrustedFiles(cfg, configPath));
  TESSARON_ASSIGN_OR_RETURN(signing::Verifier loaded,
                            signing::LoadPublicKey(cfg.SigningPublicKeyPath));
  auto verifier = std::make_shared<const signing::Verifier>(std::move(loaded));
  // An agent that could not enrol says so before anything is created.
  TESSARON_TRY(control::CheckEnrollable(cfg));
  // One agent per data directory: two would hand out the same request counters.
  // The lock comes before enrolment and before anything reads the directory, so
  // the directory must exist first; one that cannot be created holds no
  // identity, and is reported as enrolment reports it.
  if (auto made = base::MakeDirectories(cfg.DataDirectory, 0700); !made)
    return base::Fail(base::Error::Wrap("save private key", made.error()));
  auto dataLock = base::LockDirectory(cfg.DataDirectory);
  if (!dataLock && dataLock.error().Is(base::ErrLockHeld())) {
    return base::Fail("data directory " + cfg.DataDirectory +
                      " is in use by another tessaron process");
  }
  if (!dataLock) return base::Fail(base::Error::Wrap("lock data directory", dataLock.error()));
  const auto newClient = [&cfg] { return control::NewPublicHTTPClient(cfg); };
  TESSARON_ASSIGN_OR_RETURN(auto identity,
                            control::EnsureIdentity(context, cfg, configPath, version, newClient));
  TESSARON_ASSIGN_OR_RETURN(control::HttpClient http, newClient());
  TESSARON_ASSIGN_OR_RETURN(control::Client client,
                            control::NewClient(cfg, identity, version, std::move(http)));
  TESSARON_ASSIGN_OR_RETURN(updater::Checker checker,
                            updater::NewCheckerFromConfig(cfg, version, verifier, logger));
  const std::string dataDir = cfg.DataDirectory;
  return Agent(std::move(cfg), std::move(verifier), std::move(logger),
               Collaborators{
                   .client = SignedControlPlane(std::move(client)),
                   .store = JobStateFile(
                       storage::Store::New(base::JoinPath(dataDir, storage::kStateFile), clock)),
                   .inventoryStore = InventoryStateFile(
                       inventory::Store::New(base::JoinPath(dataDir, inventory::kInventoryFile))),
                   .runner = ShellRunner(),
                   .rebooter = SystemReboot(),
                   .updateChecker = ManifestUpdateCheck(std::move(checker)),
                   .clock = std::move(clock),
               },
               std::move(*dataLock), identity->AgentID());
}

Agent::Agent(config::Config cfg, std::shared_ptr<const signing::Verifier> trusted,
             std::shared_ptr<const base::Logger> log, Collaborators collaborators, base::Fd lock,
             std::string id)
    : config_(std::move(cfg)),
      dataDirectoryLock_(std::move(lock)),
      agentID_(std::move(id)),
      client_(std::move(collaborators.client)),
      verifier_(std::move(trusted)),
      store_(std::move(collaborators.store)),
      inventoryStore_(std::move(collaborators.inventoryStore)),
      runner_(std::move(collaborators.runner)),
      logger_(std::move(log)),
      pollInterval_(config_.PollIntervalSeconds),
      updateChecker_(std::move(collaborators.updateChecker)),
      updateInterval_(config_.UpdateIntervalSeconds),
      rebooter_(std::move(collaborators.rebooter)),
      clock_(std::move(collaborators.clock)) {}

std::chrono::seconds inventoryJitter(std::string_view vmID) {
  std::uint32_t hash = 2166136261u;
  for (char c : vmID) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return std::chrono::seconds(hash % 601);
}

std::chrono::nanoseconds untilNextUpdate(MonotonicClock::time_point nextUpdate,
                                         std::chrono::nanoseconds wait,
                                         MonotonicClock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextUpdate - now);
  return left > std::chrono::nanoseconds(0) && left < wait ? left : wait;
}

std::string Agent::Describe() const {
  return "agent " + base::EscapeControls(agentID_) + ", vm_id " +
         base::EscapeControls(config_.VMID) + ", control plane " +
         base::EscapeControls(config_.ControlPlaneURL) + ", data directory " +
         base::EscapeControls(config_.DataDirectory);
}

std::chrono::seconds pollWait(int64_t pollAfterSeconds, std::chrono::seconds pollInterval) {
  const std::chrono::seconds asked(pollAfterSeconds);
  return asked >= kMinPollAfter && asked <= kMaxPollAfter ? asked : pollInterval;
}

std::chrono::seconds nextBackoff(std::chrono::seconds backoff) {
  return std::min(backoff * 2, kMaxBackoff);
}

base::Status Agent::Run(const base::Context& context) {
  if (auto resumed = resume(context); !resumed) {
    if (endsTheService(resumed.error())) return {};
    logger_->Log("could not resume active job: " + resumed.error().message());
  }
  model::Time lastScanAt;  // zero: never scanned
  if (auto inv = inventoryStore_->Load(); inv) lastScanAt = inv->LastScanAt;
  Schedule schedule(*clock_, updateInterval_, kScanInterval, lastScanAt,
                    inventoryJitter(config_.VMID));
  std::chrono::seconds backoff = kFirstBackoff;
  // Heartbeats that failed in a row, and when the first of them failed.
  int failedHeartbeats = 0;
  MonotonicClock::time_point failingSince;
  // Whether the last answer carried a job that was refused before it started.
  bool refusedLast = false;

  while (!context.Done()) {
    recordUnrecordedEnd(context);
    if (schedule.UpdateDue()) {
      // Due one interval after this check began, however long it takes.
      schedule.UpdateStarted();
      if (auto checked = updateChecker_->Check(context); !checked) {
        if (checked.error().Is(updater::ErrRestartingForUpdate())) return {};
        logger_->Log("Tessaron update check failed: " + checked.error().message());
      }
    }
    TESSARON_ASSIGN_OR_RETURN(storage::State state, store_->Load());
    TESSARON_ASSIGN_OR_RETURN(const std::string catalogVersion, inventoryStore_->CatalogVersion());
    const std::string jobID = state.Current ? state.Current->JobID : "";

    auto answer = client_->Heartbeat(context, jobID, catalogVersion);
    if (!answer) {
      if (failedHeartbeats++ == 0) failingSince = clock_->Monotonic();
      logger_->Log("heartbeat failed: " + answer.error().message() + "; retrying in " +
                   base::FormatDuration(backoff));
      if (!clock_->Sleep(context, schedule.UntilNextUpdate(backoff))) return {};
      backoff = nextBackoff(backoff);
      continue;
    }
    if (failedHeartbeats > 0) {
      const auto failing =
          std::chrono::floor<std::chrono::seconds>(clock_->Monotonic() - failingSince);
      logger_->Log("heartbeats work again after " + std::to_string(failedHeartbeats) +
                   (failedHeartbeats == 1 ? " failure" : " failures") + " over " +
                   base::FormatDuration(failing));
      failedHeartbeats = 0;
    }
    const model::HeartbeatResponse& got = *answer;
    if (got.DetectorCatalog) {
      if (auto accepted = acceptDetectorCatalog(*got.DetectorCatalog); !accepted) {
        logger_->Log("detector catalog rejected: " + accepted.error().message());
      } else {
        schedule.ScanNow();
      }
    }
    if (got.Job) {
      const bool refusedBefore = refusedLast;
      refusedLast = false;
      if (auto started = start(context, *got.Job); !started) {
        if (endsTheService(started.error())) return {};
        const std::string id = jobIDOf(*got.Job);
        logger_->Log("job rejected or failed: " +
                     (id.empty() ? std::string() : "job " + base::EscapeControls(id) + ": ") +
                     started.error().message());
        refusedLast = started.error().Is(ErrJobRefused());
      }
      // After a job the loop goes on at once: no scan and no wait this time.
      // A control plane that offers refused jobs again and again gets the
      // pace of an idle agent instead: the answer after a refusal that
      // carries another refused job is treated as an answer without a job.
      backoff = kFirstBackoff;
      if (!(refusedBefore && refusedLast)) continue;
    } else {
      refusedLast = false;
    }
    if (jobID.empty() && schedule.ScanDue()) {
      if (auto scanned = scanInventory(context); !scanned) {
        logger_->Log("inventory scan failed: " + scanned.error().message());
      }
      schedule.ScanEnded();
    }
    if (!clock_->Sleep(context,
                       schedule.UntilNextUpdate(pollWait(got.PollAfterSeconds, pollInterval_)))) {
      return {};
    }
    backoff = kFirstBackoff;
  }
  return {};
}

}  // namespace tessaron::agent
