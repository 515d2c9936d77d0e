// An agent assembled in one process for its tests: the stand-ins of
// agent_fakes.h, the real stores on state.json and inventory.json in a
// temporary directory, the service log in a file there, and the test key of
// signing_keys.h as the trusted key. Also builders of the jobs, steps and
// catalogues the tests send it, signed by that key.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/base64.h"
#include "internal/model/records_json.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::testsupport {

inline constexpr std::string_view kVMID = "vm-1";

// A step with id, titled "Step <id>", running "true" under sh.
inline model::Step step(std::string id, int64_t softwareID = 0) {
  model::Step s;
  s.Title = "Step " + id;
  s.ID = std::move(id);
  s.SoftwareID = softwareID;
  s.Shell = "sh";
  s.Script = "true";
  return s;
}

// A job for kVMID, issued a minute before now and expiring an hour after it,
// of the recipe nginx@1.0.
inline model::Job job(std::string id, std::vector<model::Step> steps,
                      std::vector<model::Step> verify = {}, std::vector<model::Step> detectors = {},
                      model::Time now = model::Time(1780315200, 0)) {
  model::Job j;
  j.SchemaVersion = 1;
  j.Nonce = id + "-nonce";
  j.ID = std::move(id);
  j.VMID = std::string(kVMID);
  j.IssuedAt = now.Add(-std::chrono::minutes(1));
  j.ExpiresAt = now.Add(std::chrono::hours(1));
  j.Kind = "recipe";
  model::Recipe r;
  r.ID = "nginx";
  r.Version = "1.0";
  r.Steps = std::move(steps);
  if (!verify.empty()) r.Verify = std::move(verify);
  if (!detectors.empty()) r.Detectors = std::move(detectors);
  j.Recipe = std::move(r);
  return j;
}

// A detector of software id running script under sh.
inline model::Detector detector(int64_t softwareID, std::string script = "exit 1") {
  model::Detector d;
  d.SoftwareID = softwareID;
  d.Slug = "s" + std::to_string(softwareID);
  d.Title = "Software " + std::to_string(softwareID);
  d.Shell = "sh";
  d.Script = std::move(script);
  return d;
}

// A catalogue for kVMID.
inline model::DetectorCatalog catalog(std::string version, std::vector<model::Detector> detectors) {
  model::DetectorCatalog c;
  c.SchemaVersion = 1;
  c.VMID = std::string(kVMID);
  c.Version = std::move(version);
  c.Detectors = std::move(detectors);
  return c;
}

// payload in an envelope signed by the test key.
inline model::SignedEnvelope signedPayload(std::string_view payload) {
  model::SignedEnvelope e;
  e.Algorithm = "rsa-pss-sha256";
  e.KeyID = "operator";
  e.Payload = base::Base64Encode(payload);
  e.Signature = base::Base64Encode(testsupport::signingMaterial().sign(payload, 32));
  return e;
}

// record as JSON in an envelope signed by the test key.
template <class R>
model::SignedEnvelope envelopeOf(const R& record) {
  auto payload = model::json::Encode(record);
  EXPECT_TRUE(payload) << payload.error().message();
  return signedPayload(payload ? *payload : "");
}

// A heartbeat answer carrying a job, a catalogue, a poll time, or nothing.
inline model::HeartbeatResponse answerWith(std::optional<model::SignedEnvelope> job,
                                           std::optional<model::SignedEnvelope> catalog = {},
                                           int64_t pollAfterSeconds = 0) {
  model::HeartbeatResponse r;
  r.Job = std::move(job);
  r.DetectorCatalog = std::move(catalog);
  r.PollAfterSeconds = pollAfterSeconds;
  return r;
}

class AgentRig {
 public:
  // An agent of vm_id kVMID with a poll interval of 20 s; configure may
  // change the configuration first.
  explicit AgentRig(const std::function<void(config::Config&)>& configure = {})
      : logFd_(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    config::Config cfg;
    cfg.VMID = std::string(kVMID);
    cfg.PollIntervalSeconds = 20;
    cfg.UpdateIntervalSeconds = 300;
    cfg.DataDirectory = dir.path().string();
    if (configure) configure(cfg);
    auto cpOwned = std::make_unique<FakeControlPlane>(journal);
    auto runnerOwned = std::make_unique<FakeRunner>(journal);
    auto clockOwned = std::make_shared<FakeClock>(journal);
    auto storeOwned = std::make_unique<FaultyJobStore>(
        agent::JobStateFile(storage::Store::New(dir.file("state.json"), clockOwned)), journal);
    auto inventoryOwned = std::make_unique<FaultyInventoryStore>(
        agent::InventoryStateFile(inventory::Store::New(dir.file("inventory.json"))), journal);
    auto rebooterOwned = std::make_unique<FakeRebooter>(journal);
    auto updatesOwned = std::make_unique<FakeUpdateCheck>(journal);
    controlPlane = cpOwned.get();
    runner = runnerOwned.get();
    store = storeOwned.get();
    inventoryStore = inventoryOwned.get();
    rebooter = rebooterOwned.get();
    updates = updatesOwned.get();
    clock = clockOwned.get();
    auto ctx = base::Context::WithCancel(base::Context::Background());
    EXPECT_TRUE(ctx);
    context_.emplace(std::move(*ctx));
    controlPlane->whenDone = *context_;
    agent_.emplace(std::move(cfg),
                   std::make_shared<const signing::Verifier>(
                       testsupport::mustLoad(testsupport::signingMaterial().pkixPem)),
                   std::make_shared<const base::Logger>(logFd_, clockOwned),
                   agent::Collaborators{.client = std::move(cpOwned),
                                        .store = std::move(storeOwned),
                                        .inventoryStore = std::move(inventoryOwned),
                                        .runner = std::move(runnerOwned),
                                        .rebooter = std::move(rebooterOwned),
                                        .updateChecker = std::move(updatesOwned),
                                        .clock = std::move(clockOwned)});
  }
  ~AgentRig() { ::close(logFd_); }
  AgentRig(const AgentRig&) = delete;
  AgentRig& operator=(const AgentRig&) = delete;

  agent::Agent& agent() { return *agent_; }
  // The context the agent runs under; the control plane cancels it when it
  // has no answer left.
  const base::Context& context() const { return *context_; }

  // The messages of the service log so far, without prefix and time.
  std::vector<std::string> log() const {
    std::vector<std::string> messages;
    std::istringstream lines(testsupport::ReadFile(dir.file("log")));
    constexpr std::size_t kPrefix = std::string_view("tessaron: 2026/06/01 12:00:00 ").size();
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("tessaron: ")) << line;
      messages.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    }
    return messages;
  }

  // What the files hold now, read by stores of their own.
  storage::State state() const {
    auto loaded = storage::Store::New(dir.file("state.json")).Load();
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : storage::State{};
  }
  inventory::State inventoryState() const {
    auto loaded = inventory::Store::New(dir.file("inventory.json")).Load();
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : inventory::State{};
  }

  testsupport::TempDir dir;
  Journal journal;
  FakeControlPlane* controlPlane;
  FakeRunner* runner;
  FaultyJobStore* store;
  FaultyInventoryStore* inventoryStore;
  FakeRebooter* rebooter;
  FakeUpdateCheck* updates;
  FakeClock* clock;

 private:
  int logFd_;
  std::optional<base::Context> context_;
  std::optional<agent::Agent> agent_;
};

}  // namespace tessaron::testsupport
