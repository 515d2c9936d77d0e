// Stand-ins for what the agent reaches the world through (collaborators.h),
// for the in-process tests of the agent and its benchmark.
//
// Every stand-in writes what it was asked to do, in order, to one shared
// Journal, so that a test can check the order across them ("the step's
// progress is stored before the reboot is requested"). Each can also be told
// to fail or scripted to answer. The stores wrap the real ones, so that what
// the agent wrote can be read back from their files.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/collaborators.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "tests/support/manual_clock.h"

namespace tessaron::testsupport {

// What the stand-ins were asked to do, one entry per call, in order.
using Journal = std::vector<std::string>;

// The entries of journal that begin with one of prefixes, in order.
inline Journal only(const Journal& journal, std::initializer_list<std::string_view> prefixes) {
  Journal kept;
  for (const std::string& entry : journal) {
    for (std::string_view p : prefixes) {
      if (entry.starts_with(p)) {
        kept.push_back(entry);
        break;
      }
    }
  }
  return kept;
}

// The runner's answer for one step, as executor::Runner gives it.
using RunResult = std::pair<executor::Result, base::Status>;

// A step that ran and exited with code, printing output, in duration.
inline RunResult exited(std::string_view stepID, int code, std::string output = {},
                        std::chrono::nanoseconds duration = std::chrono::milliseconds(1500)) {
  executor::Result r{.Output = std::move(output),
                     .Duration = duration,
                     .Ended = executor::Ending::kExited,
                     .Code = code};
  if (code == 0) return {std::move(r), {}};
  return {std::move(r), base::Fail("step " + std::string(stepID) + " failed with exit code " +
                                   std::to_string(code))};
}

// A step that the runner refused before it started.
inline RunResult refused(std::string message) { return {executor::Result{}, base::Fail(message)}; }

// A step killed at its time limit, written as the runner writes it ("30m0s").
inline RunResult timedOut(std::string_view stepID, std::string_view limit,
                          std::string output = {}) {
  return {executor::Result{.Output = std::move(output),
                           .Duration = std::chrono::seconds(1),
                           .Ended = executor::Ending::kTimedOut},
          base::Fail("step " + std::string(stepID) + " timed out after " + std::string(limit))};
}

// Answers from a script by step id; a step without an entry exits 0 without
// output after 1.5 s. Journal: "run <step id>".
class FakeRunner final : public agent::StepRunner {
 public:
  explicit FakeRunner(Journal& journal) : journal_(journal) {}

  std::map<std::string, RunResult> script;
  // Called with each step before it is answered.
  std::function<void(const model::Step&)> onRun;

  RunResult Run(const base::Context&, const model::Step& step) override {
    journal_.push_back("run " + step.ID);
    if (onRun) onRun(step);
    if (auto found = script.find(step.ID); found != script.end()) return found->second;
    return exited(step.ID, 0);
  }

 private:
  Journal& journal_;
};

// Records heartbeats, reports and uploads; answers heartbeats from a script.
// Journal: "heartbeat <job id>|<catalogue version>", "report <status> <step
// id>#<index>: <message>", "upload <full|changes> <number of items>".
class FakeControlPlane final : public agent::ControlPlane {
 public:
  explicit FakeControlPlane(Journal& journal) : journal_(journal) {}

  // The answers to the next heartbeats, in order. When none is left the
  // heartbeat cancels whenDone (the loop's context, so that the loop ends at
  // its next wait) and fails with "no answer left".
  std::deque<base::Result<model::HeartbeatResponse>> answers;
  std::optional<base::Context> whenDone;
  // When set, every report fails with it (after being recorded).
  std::optional<base::Error> reportError;
  // The failures of the next uploads, in order (nullopt: a success); success
  // when none is left.
  std::deque<std::optional<base::Error>> uploadFailures;

  std::vector<std::pair<std::string, model::JobReport>> reports;
  std::vector<model::InventoryReport> uploads;

  base::Result<model::HeartbeatResponse> Heartbeat(const base::Context&,
                                                   std::string_view currentJobID,
                                                   std::string_view catalogVersion) override {
    journal_.push_back("heartbeat " + std::string(currentJobID) + "|" +
                       std::string(catalogVersion));
    if (answers.empty()) {
      if (whenDone) whenDone->Cancel();
      return base::Fail("no answer left");
    }
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }

  base::Status Report(const base::Context&, std::string_view jobID,
                      const model::JobReport& report) override {
    journal_.push_back("report " + report.Status + " " + report.StepID + "#" +
                       std::to_string(report.StepIndex) + ": " + report.Message);
    reports.emplace_back(std::string(jobID), report);
    if (reportError) return base::Fail(*reportError);
    return {};
  }

  base::Status ReportInventory(const base::Context&,
                               const model::InventoryReport& report) override {
    const std::size_t items = report.Items ? report.Items->size() : 0;
    journal_.push_back(std::string("upload ") + (report.FullSnapshot ? "full " : "changes ") +
                       std::to_string(items));
    uploads.push_back(report);
    if (uploadFailures.empty()) return {};
    const std::optional<base::Error> next = uploadFailures.front();
    uploadFailures.pop_front();
    if (next) return base::Fail(*next);
    return {};
  }

 private:
  Journal& journal_;
};

// The failure a faulty store gives for an operation told to fail.
inline base::Error storeFailure(std::string_view operation) {
  return base::Error(std::string(operation) + ": no space left on device");
}

// Which operations of a store fail, and how often: as often as the count
// says, or always for -1.
struct StoreFaults {
  std::map<std::string, int> counts;

  int& operator[](const std::string& operation) { return counts[operation]; }

  // storeFailure(operation) when operation is told to fail (counting it),
  // otherwise nothing.
  base::Status operator()(const std::string& operation) {
    auto found = counts.find(operation);
    if (found == counts.end() || found->second == 0) return {};
    if (found->second > 0) --found->second;
    return base::Fail(storeFailure(operation));
  }
};

// The real job store, journalled ("SetCurrent <job id>", "Advance <next>
// install|verify", "Complete <job id>", "ClearCurrent"; reads are not
// journalled), whose operations named in failing (StoreFaults) fail with
// storeFailure without touching the file.
class FaultyJobStore final : public agent::JobStore {
 public:
  FaultyJobStore(std::unique_ptr<agent::JobStore> real, Journal& journal)
      : real_(std::move(real)), journal_(journal) {}

  StoreFaults failing;

  base::Result<storage::State> Load() override {
    TESSARON_TRY(failing("Load"));
    return real_->Load();
  }
  base::Result<bool> HasNonce(std::string_view nonce) override {
    TESSARON_TRY(failing("HasNonce"));
    return real_->HasNonce(nonce);
  }
  base::Status SetCurrent(storage::CurrentJob job) override {
    journal_.push_back("SetCurrent " + job.JobID);
    TESSARON_TRY(failing("SetCurrent"));
    return real_->SetCurrent(std::move(job));
  }
  base::Status Advance(int64_t nextStep, storage::JobPhase phase) override {
    journal_.push_back("Advance " + std::to_string(nextStep) +
                       (phase == storage::JobPhase::kVerify ? " verify" : " install"));
    TESSARON_TRY(failing("Advance"));
    return real_->Advance(nextStep, phase);
  }
  base::Status Complete(std::string_view jobID, std::string_view nonce,
                        model::Time expiresAt) override {
    journal_.push_back("Complete " + std::string(jobID));
    TESSARON_TRY(failing("Complete"));
    return real_->Complete(jobID, nonce, expiresAt);
  }
  base::Status ClearCurrent() override {
    journal_.push_back("ClearCurrent");
    TESSARON_TRY(failing("ClearCurrent"));
    return real_->ClearCurrent();
  }

 private:
  std::unique_ptr<agent::JobStore> real_;
  Journal& journal_;
};

// The real inventory store, journalled ("SaveCatalog <version>", "CommitScan
// <number of items> full|changes"; reads are not journalled), whose
// operations named in failing fail as FaultyJobStore's do.
class FaultyInventoryStore final : public agent::InventoryStore {
 public:
  FaultyInventoryStore(std::unique_ptr<agent::InventoryStore> real, Journal& journal)
      : real_(std::move(real)), journal_(journal) {}

  StoreFaults failing;

  base::Result<inventory::State> Load() override {
    TESSARON_TRY(failing("Load"));
    return real_->Load();
  }
  // A read of the same file as Load: Load's faults apply.
  base::Result<std::string> CatalogVersion() override {
    TESSARON_TRY(failing("Load"));
    return real_->CatalogVersion();
  }
  base::Status SaveCatalog(model::DetectorCatalog catalog) override {
    journal_.push_back("SaveCatalog " + catalog.Version);
    TESSARON_TRY(failing("SaveCatalog"));
    return real_->SaveCatalog(std::move(catalog));
  }
  base::Result<inventory::ScanChanges> Changes(std::span<const model::InventoryItem> items,
                                               model::Time now) override {
    TESSARON_TRY(failing("Changes"));
    return real_->Changes(items, now);
  }
  base::Status CommitScan(std::span<const model::InventoryItem> items, model::Time now,
                          bool full) override {
    journal_.push_back("CommitScan " + std::to_string(items.size()) +
                       (full ? " full" : " changes"));
    TESSARON_TRY(failing("CommitScan"));
    return real_->CommitScan(items, now, full);
  }

 private:
  std::unique_ptr<agent::InventoryStore> real_;
  Journal& journal_;
};

// Journal: "reboot". Fails with error when it is set.
class FakeRebooter final : public agent::Rebooter {
 public:
  explicit FakeRebooter(Journal& journal) : journal_(journal) {}

  std::optional<base::Error> error;
  // Called at each request, before it is answered.
  std::function<void()> onReboot;

  base::Status Reboot() override {
    journal_.push_back("reboot");
    if (onReboot) onReboot();
    if (error) return base::Fail(*error);
    return {};
  }

 private:
  Journal& journal_;
};

// Journal: "update check". Fails with the scripted failures in order
// (nullopt: nothing to do); nothing to do once none is left.
class FakeUpdateCheck final : public agent::UpdateCheck {
 public:
  explicit FakeUpdateCheck(Journal& journal) : journal_(journal) {}

  std::deque<std::optional<base::Error>> failures;

  base::Status Check(const base::Context&) override {
    journal_.push_back("update check");
    if (failures.empty()) return {};
    const std::optional<base::Error> next = failures.front();
    failures.pop_front();
    if (next) return base::Fail(*next);
    return {};
  }

 private:
  Journal& journal_;
};

// The manual clock (manual_clock.h), moved by the agent's sleeps or by a
// test. Journal: "sleep <duration>" ("5s", "1m20s").
class FakeClock final : public ManualClock {
 public:
  explicit FakeClock(Journal& journal) : journal_(journal) {}

  bool Sleep(const base::Context& context, std::chrono::nanoseconds d) override {
    journal_.push_back("sleep " + base::FormatDuration(d));
    return ManualClock::Sleep(context, d);
  }

 private:
  Journal& journal_;
};

}  // namespace tessaron::testsupport
