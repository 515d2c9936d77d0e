/*
 * Binds the agent's narrow interfaces to the control client, the step runner, the two state
 * stores, the reboot and the update checker. The adapter classes are local to this file, so other
 * code gets them only from the functions at the end, as pointers to the interfaces. Such a
 * function moves the lower package's object into its adapter, which owns it from then on. Calls
 * through the interface run on that object, and its results and errors go straight back to the
 * agent.
 */
#include "internal/agent/collaborators.h"

#include "internal/agent/agent.h"
#include "internal/control/client.h"
#include "internal/platform/reboot.h"
#include "internal/updater/checker.h"

namespace tessaron::agent {
namespace {

// Each of these hands the call to the lower package's object unchanged; the
// interfaces exist so that the agent can be given other ones, not to add
// behaviour.

class SignedClient final : public ControlPlane {
 public:
  explicit SignedClient(control::Client client) : client_(std::move(client)) {}
  base::Result<model::HeartbeatResponse> Heartbeat(const base::Context& context,
                                                   std::string_view currentJobID,
                                                   std::string_view catalogVersion) override {
    return client_.Heartbeat(context, currentJobID, catalogVersion);
  }
  base::Status Report(const base::Context& context, std::string_view jobID,
                      const model::JobReport& report) override {
    return client_.Report(context, jobID, report);
  }
  base::Status ReportInventory(const base::Context& context,
                               const model::InventoryReport& report) override {
    return client_.ReportInventory(context, report);
  }

 private:
  control::Client client_;
};

class Shell final : public StepRunner {
 public:
  // Both halves of the pair are passed on, so a caller can still read the result of a step that
  // ended with an error.
  std::pair<executor::Result, base::Status> Run(const base::Context& context,
                                                const model::Step& step) override {
    return runner_.Run(context, step);
  }

 private:
  // Built by default along with its adapter, which is why ShellRunner takes no argument.
  executor::Runner runner_;
};

class JobFile final : public JobStore {
 public:
  explicit JobFile(storage::Store store) : store_(std::move(store)) {}
  // No copy of the state is kept here, so each call reaches the store itself, as the interface's
  // contract of reading the state as stored now requires.
  base::Result<storage::State> Load() override { return store_.Load(); }
  base::Result<bool> HasNonce(std::string_view nonce) override { return store_.HasNonce(nonce); }
  base::Status SetCurrent(storage::CurrentJob job) override {
    return store_.SetCurrent(std::move(job));
  }
  base::Status Advance(int64_t nextStep, storage::JobPhase phase) override {
    return store_.Advance(nextStep, phase);
  }
  base::Status Complete(std::string_view jobID, std::string_view nonce,
                        model::Time expiresAt) override {
    return store_.Complete(jobID, nonce, expiresAt);
  }
  base::Status ClearCurrent() override { return store_.ClearCurrent(); }

 private:
  storage::Store store_;
};

class InventoryFile final : public InventoryStore {
 public:
  explicit InventoryFile(inventory::Store store) : store_(std::move(store)) {}
  base::Result<inventory::State> Load() override { return store_.Load(); }
  base::Result<std::string> CatalogVersion() override { return store_.CatalogVersion(); }
  base::Status SaveCatalog(model::DetectorCatalog catalog) override {
    return store_.SaveCatalog(std::move(catalog));
  }
  // The items are only a view of the caller's memory and aren't copied here, so they must stay
  // alive until the call returns.
  base::Result<inventory::ScanChanges> Changes(std::span<const model::InventoryItem> items,
                                               model::Time now) override {
    return store_.Changes(items, now);
  }
  base::Status CommitScan(std::span<const model::InventoryItem> items, model::Time now,
                          bool full) override {
    return store_.CommitScan(items, now, full);
  }

 private:
  inventory::Store store_;
};

// Holds no object, since the reboot is a free function of the platform package.
class MachineReboot final : public Rebooter {
 public:
  base::Status Reboot() override { return platform::Reboot(); }
};

class Manifest final : public UpdateCheck {
 public:
  explicit Manifest(updater::Checker checker) : checker_(std::move(checker)) {}
  // The error goes back unwrapped, so the caller can still tell a restart for an update from a
  // failed check by its kind.
  base::Status Check(const base::Context& context) override { return checker_.Check(context); }

 private:
  updater::Checker checker_;
};

}  // namespace

// The client is taken by value and moved on into the adapter. The caller gives it up here and
// holds just the interface, whose virtual destructor lets the pointer destroy the adapter and the
// client in it.
std::unique_ptr<ControlPlane> SignedControlPlane(control::Client client) {
  return std::make_unique<SignedClient>(std::move(client));
}

std::unique_ptr<StepRunner> ShellRunner() { return std::make_unique<Shell>(); }

std::unique_ptr<JobStore> JobStateFile(storage::Store store) {
  return std::make_unique<JobFile>(std::move(store));
}

std::unique_ptr<InventoryStore> InventoryStateFile(inventory::Store store) {
  return std::make_unique<InventoryFile>(std::move(store));
}

std::unique_ptr<Rebooter> SystemReboot() { return std::make_unique<MachineReboot>(); }

std::unique_ptr<UpdateCheck> ManifestUpdateCheck(updater::Checker checker) {
  return std::make_unique<Manifest>(std::move(checker));
}

}  // namespace tessaron::agent
