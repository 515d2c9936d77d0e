// What the agent reaches the world through: the control plane, the step runner,
// the two state stores, the machine's reboot, the update check and the clock.
//
// Each is a narrow interface holding only what the job engine, the inventory
// scan and the service loop use. New wires in the real ones (made by the
// functions at the end of this file); tests hand in their own that record or
// script. All are called from the agent's one loop thread only.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/executor/runner.h"
#include "internal/inventory/state.h"
#include "internal/model/records.h"
#include "internal/model/time.h"
#include "internal/storage/state.h"

namespace tessaron::control {
class Client;
}
namespace tessaron::updater {
class Checker;
}

namespace tessaron::agent {

using MonotonicClock = base::Clock::MonotonicClock;

// The control plane's three calls. Errors say why a call got no good answer
// (the network, the status, the answer's size or syntax); the caller decides
// what a failure means.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  // A heartbeat naming the active job and the stored catalogue's version;
  // either may be empty. The answer may carry a job, a catalogue and a poll time.
  [[nodiscard]] virtual base::Result<model::HeartbeatResponse> Heartbeat(
      const base::Context& context, std::string_view currentJobID,
      std::string_view catalogVersion) = 0;
  // One status report of the job jobID.
  [[nodiscard]] virtual base::Status Report(const base::Context& context, std::string_view jobID,
                                            const model::JobReport& report) = 0;
  // One inventory upload.
  [[nodiscard]] virtual base::Status ReportInventory(const base::Context& context,
                                                     const model::InventoryReport& report) = 0;
};

// Runs one step and blocks until it has ended: the contract of executor::Runner
// (its Result, and an error for every outcome but exit status 0).
class StepRunner {
 public:
  virtual ~StepRunner() = default;
  [[nodiscard]] virtual std::pair<executor::Result, base::Status> Run(const base::Context& context,
                                                                      const model::Step& step) = 0;
};

// The job state store with the contract of storage::Store: the active job and
// the history of ended jobs, every call reading the state as stored now.
class JobStore {
 public:
  virtual ~JobStore() = default;
  [[nodiscard]] virtual base::Result<storage::State> Load() = 0;
  [[nodiscard]] virtual base::Result<bool> HasNonce(std::string_view nonce) = 0;
  [[nodiscard]] virtual base::Status SetCurrent(storage::CurrentJob job) = 0;
  [[nodiscard]] virtual base::Status Advance(int64_t nextStep, storage::JobPhase phase) = 0;
  [[nodiscard]] virtual base::Status Complete(std::string_view jobID, std::string_view nonce,
                                              model::Time expiresAt) = 0;
  [[nodiscard]] virtual base::Status ClearCurrent() = 0;
};

// The inventory state store with the contract of inventory::Store: the
// accepted catalogue, the last results and the scan times.
class InventoryStore {
 public:
  virtual ~InventoryStore() = default;
  [[nodiscard]] virtual base::Result<inventory::State> Load() = 0;
  [[nodiscard]] virtual base::Result<std::string> CatalogVersion() = 0;
  [[nodiscard]] virtual base::Status SaveCatalog(model::DetectorCatalog catalog) = 0;
  [[nodiscard]] virtual base::Result<inventory::ScanChanges> Changes(
      std::span<const model::InventoryItem> items, model::Time now) = 0;
  [[nodiscard]] virtual base::Status CommitScan(std::span<const model::InventoryItem> items,
                                                model::Time now, bool full) = 0;
};

// Asks the machine to reboot; success means the reboot has been requested.
class Rebooter {
 public:
  virtual ~Rebooter() = default;
  [[nodiscard]] virtual base::Status Reboot() = 0;
};

// One update check: nothing when no update applies, an error that is or wraps
// updater::ErrRestartingForUpdate() when a new executable was swapped in, any
// other error when the check failed.
class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  [[nodiscard]] virtual base::Status Check(const base::Context& context) = 0;
};

// The one clock (base/clock.h): schedules and back-offs run on its monotonic
// clock; its wall clock only stamps what is sent or stored and is the "now"
// that jobs are validated against.
using Clock = base::Clock;

// The real ones, as New wires them.

// The signed client's heartbeats, reports and uploads.
[[nodiscard]] std::unique_ptr<ControlPlane> SignedControlPlane(control::Client client);
// executor::Runner: scripts under /bin/sh or /bin/bash.
[[nodiscard]] std::unique_ptr<StepRunner> ShellRunner();
// The stores of state.json and inventory.json.
[[nodiscard]] std::unique_ptr<JobStore> JobStateFile(storage::Store store);
[[nodiscard]] std::unique_ptr<InventoryStore> InventoryStateFile(inventory::Store store);
// platform::Reboot: "systemctl reboot", then "shutdown -r now".
[[nodiscard]] std::unique_ptr<Rebooter> SystemReboot();
// The signed update manifest's check.
[[nodiscard]] std::unique_ptr<UpdateCheck> ManifestUpdateCheck(updater::Checker checker);

}  // namespace tessaron::agent
