// The service loop in one process (agent_rig.h): heartbeats answered from a
// script, a clock that moves only when the loop sleeps, and a loop that ends
// when the control plane has no answer left (its last heartbeat fails and the
// context is cancelled, so the wait after it ends the loop).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/updater/updater.h"
#include "tests/support/agent_peer.h"
#include "tests/support/agent_rig.h"
#include "tests/support/error_of.h"

namespace tessaron::agent {
namespace {

using namespace testsupport;

// Used for each scripted outage. Its text comes back in the log line, between "heartbeat failed: "
// and the retry delay.
const base::Error kDown("control plane returned HTTP 503: down");

// An answer with neither a job nor a catalogue. The default of 0 lies below the 5 s minimum for a
// poll wait, so the loop falls back to its own 20 s.
model::HeartbeatResponse idle(int64_t pollAfterSeconds = 0) {
  return answerWith(std::nullopt, std::nullopt, pollAfterSeconds);
}

// Update checks are 300 s apart. The heartbeat at 240 s leaves 60 s until the next check, so the
// third wait is cut from 2m to 1m, and at 300 s the check runs before the heartbeat. The fifth
// heartbeat, at 420 s, finds no answer left and the run ends with the first backoff of 5 s.
TEST(Run, UpdateChecksComeFirstAndEndWaitsWhenDue) {
  AgentRig rig;
  for (int i = 0; i < 4; ++i) rig.controlPlane->answers.push_back(idle(120));
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  EXPECT_EQ(rig.journal, (Journal{"update check", "heartbeat |", "sleep 2m0s", "heartbeat |",
                                  "sleep 2m0s", "heartbeat |", "sleep 1m0s", "update check",
                                  "heartbeat |", "sleep 2m0s", "heartbeat |", "sleep 5s"}));
  EXPECT_EQ(rig.log().back(), "heartbeat failed: no answer left; retrying in 5s");
}

// The delay doubles from 5 s with each failure in a row and stops at 5m0s, where the seventh would
// have been 320 s. The success in eighth place brings back the 20 s poll wait. The two failures
// after it, one scripted and one from the empty script, start again at 5 s and 10 s.
TEST(Run, FailedHeartbeatsBackOffTo5MinutesAndASuccessResetsIt) {
  AgentRig rig;
  for (int i = 0; i < 7; ++i) rig.controlPlane->answers.push_back(base::Fail(kDown));
  rig.controlPlane->answers.push_back(idle());
  rig.controlPlane->answers.push_back(base::Fail(kDown));
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  // Each wait ends when the next update check is due (2m25s instead of 2m40s).
  EXPECT_EQ(only(rig.journal, {"update", "sleep"}),
            (Journal{"update check", "sleep 5s", "sleep 10s", "sleep 20s", "sleep 40s",
                     "sleep 1m20s", "sleep 2m25s", "update check", "sleep 5m0s", "update check",
                     "sleep 20s", "sleep 5s", "sleep 10s"}));
  // The log names the full backoff even where the wait was cut short: its sixth entry is 2m40s
  // while the journal shows a sleep of 2m25s. The delay is the text after the line's last space.
  std::vector<std::string> backoffs;
  for (const std::string& line : rig.log()) {
    if (line.starts_with("heartbeat failed: "))
      backoffs.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m20s", "2m40s", "5m0s",
                                                "5s", "10s"}));
  EXPECT_EQ(rig.log().front(),
            "heartbeat failed: control plane returned HTTP 503: down; retrying in 5s");
  // The span in this message runs from the first failure to the success: 5 + 10 + 20 + 40 + 80 +
  // 145 + 300 = 600 s of waiting.
  const std::vector<std::string> log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "heartbeats work again after 7 failures over 10m0s"),
            log.end());
}

// A value outside 5 to 3600 is replaced by 20 s, not clamped: 4 does not become 5 s and 3601 does
// not become an hour. A wait of 299 s just fits before the update check at 300 s.
TEST(Run, PollWaitsHonourTheAnswerFrom5To3600Seconds) {
  struct Case {
    int64_t pollAfter;
    const char* wantSleep;
  } cases[] = {{0, "sleep 20s"},
               {4, "sleep 20s"},
               {5, "sleep 5s"},
               {299, "sleep 4m59s"},
               {3601, "sleep 20s"},
               // Cut short: the next update check is due after 300 s.
               {3600, "sleep 5m0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollAfter);
    AgentRig rig;
    rig.controlPlane->answers.push_back(idle(c.pollAfter));
    ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
    // The first sleep belongs to the scripted answer; the last is the 5 s backoff after the script
    // runs out.
    EXPECT_EQ(only(rig.journal, {"sleep"}).front(), c.wantSleep);
  }
}

// One answer carries both. The catalogue is saved first, so it is kept although the job then
// fails, and the next heartbeat already names c1. That heartbeat follows without a wait and, as it
// brings no job, leads on to the scan.
TEST(Run, ACatalogueIsStoredBeforeTheJobAndScannedAtTheNextIdleIteration) {
  AgentRig rig;
  rig.runner->script["s1"] = exited("s1", 3);
  rig.controlPlane->answers.push_back(
      answerWith(envelopeOf(job("job-1", {step("s1")})), envelopeOf(catalog("c1", {detector(1)}))));
  rig.controlPlane->answers.push_back(idle());
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  // In a heartbeat entry the active job stands before the bar and the stored catalogue after it;
  // both are blank at the start.
  EXPECT_EQ(only(rig.journal, {"heartbeat", "SaveCatalog", "SetCurrent", "run", "upload", "sleep"}),
            (Journal{"heartbeat |", "SaveCatalog c1", "SetCurrent job-1", "run s1",
                     // After a job no scan and no wait in the same iteration.
                     "heartbeat |c1", "run inventory-1", "upload full 1", "sleep 20s",
                     "heartbeat |c1", "sleep 5s"}));
  const std::vector<std::string> log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "job rejected or failed: job job-1: step s1 failed with exit code 3"),
            log.end());
}

// The refused catalogue is not saved: the second heartbeat still names none, and the loop keeps
// its normal 20 s wait. The accepted one makes a scan due at once, so scan and upload come before
// that iteration's sleep.
TEST(Run, AnAcceptedCatalogueIsScannedInTheSameIterationAndARefusedOneIsLogged) {
  AgentRig rig;
  model::DetectorCatalog otherVM = catalog("c2", {detector(1)});
  // Changed before the envelope is made, so the signature fits the payload and the refusal comes
  // from the identity check.
  otherVM.VMID = "vm-2";
  rig.controlPlane->answers.push_back(answerWith(std::nullopt, envelopeOf(otherVM)));
  rig.controlPlane->answers.push_back(
      answerWith(std::nullopt, envelopeOf(catalog("c1", {detector(1)}))));
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  EXPECT_EQ(only(rig.journal, {"heartbeat", "SaveCatalog", "run", "upload", "sleep"}),
            (Journal{"heartbeat |", "sleep 20s", "heartbeat |", "SaveCatalog c1", "run inventory-1",
                     "upload full 1", "sleep 20s", "heartbeat |c1", "sleep 5s"}));
  EXPECT_EQ(rig.log().front(),
            "detector catalog rejected: detector catalog identity or schema "
            "is invalid");
}

TEST(Run, TheFirstScanWaitsForTheStoredTimeOrTheMachinesJitter) {
  // vm_id "abc": a jitter of 287 s. Polls every 100 s: the first scan runs in
  // the iteration at 300 s.
  AgentRig rig([](config::Config& c) { c.VMID = "abc"; });
  model::DetectorCatalog c1 = catalog("c1", {detector(1)});
  c1.VMID = "abc";
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(c1));
  // The heartbeats at 0, 100, 200, 300 and 400 s get answers. At 200 s the scan is still 87 s
  // away, and a wait is not cut short for a scan as it is for an update check, so the scan runs 13
  // s after it fell due.
  for (int i = 0; i < 5; ++i) rig.controlPlane->answers.push_back(idle(100));
  rig.journal.clear();
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  EXPECT_EQ(only(rig.journal, {"heartbeat", "run", "sleep"}),
            (Journal{"heartbeat |c1", "sleep 1m40s", "heartbeat |c1", "sleep 1m40s",
                     "heartbeat |c1", "sleep 1m40s", "heartbeat |c1", "run inventory-1",
                     "sleep 1m40s", "heartbeat |c1", "sleep 1m40s", "heartbeat |c1", "sleep 5s"}));

  // Scanned 50 minutes ago: the next scan is due in 10 minutes.
  AgentRig later([](config::Config& c) { c.VMID = "abc"; });
  ASSERT_TRUE(later.inventoryStore->SaveCatalog(c1));
  ASSERT_TRUE(
      later.inventoryStore->CommitScan({}, later.clock->wall.Add(-std::chrono::minutes(50)), true));
  // The iterations fall at 0, 300 and 600 s, and the scan is due exactly at the third. Had the
  // jitter of 287 s been used despite the stored stamp, the scan would have run at 300 s.
  for (int i = 0; i < 3; ++i) later.controlPlane->answers.push_back(idle(300));
  later.journal.clear();
  ASSERT_EQ(errorOf(later.agent().Run(later.context())), "");
  EXPECT_EQ(only(later.journal, {"heartbeat", "run"}),
            (Journal{"heartbeat |c1", "heartbeat |c1", "heartbeat |c1", "run inventory-1",
                     "heartbeat |c1"}));
}

TEST(Run, NoScanWhileAJobIsActive) {
  // A stored job that no longer verifies and cannot be dropped stays active.
  AgentRig rig;
  model::SignedEnvelope tampered = envelopeOf(job("job-1", {step("s1")}));
  // The envelope keeps the signature made for step s1 while its payload now holds s2, so
  // verification fails.
  tampered.Payload = envelopeOf(job("job-1", {step("s2")})).Payload;
  storage::CurrentJob active;
  active.Envelope = tampered;
  active.JobID = "job-1";
  active.Nonce = "job-1-nonce";
  ASSERT_TRUE(rig.store->SetCurrent(active));
  // With -1 the call fails for the whole run, so the invalid job cannot be discarded. A count of
  // 1, used further down for Complete, fails once.
  rig.store->failing["ClearCurrent"] = -1;
  rig.controlPlane->answers.push_back(
      answerWith(std::nullopt, envelopeOf(catalog("c1", {detector(1)}))));
  rig.controlPlane->answers.push_back(idle());
  rig.journal.clear();
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  // An accepted catalogue is otherwise scanned in the iteration that brings it. Here it is saved,
  // but no run or upload follows, because job-1 is still active in each heartbeat.
  EXPECT_EQ(
      only(rig.journal, {"heartbeat", "SaveCatalog", "run", "upload"}),
      (Journal{"heartbeat job-1|", "SaveCatalog c1", "heartbeat job-1|c1", "heartbeat job-1|c1"}));
  EXPECT_EQ(rig.log().front(),
            "could not resume active job: discard invalid persisted job: job signature is invalid");
}

TEST(Run, TheStoredJobIsResumedBeforeAnythingElse) {
  AgentRig rig;
  const model::Job j = job("job-1", {step("s1"), step("s2")});
  storage::CurrentJob active;
  active.Envelope = envelopeOf(j);
  active.JobID = j.ID;
  active.Nonce = j.Nonce;
  // Steps count from 0, so 1 means that s1 is done and s2 runs next; a "run s1" in the journal
  // would be a repeated step.
  active.NextStep = 1;
  ASSERT_TRUE(rig.store->SetCurrent(active));
  rig.journal.clear();
  // No answer is scripted, so the first heartbeat already ends the loop, after the job and the
  // update check have run.
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  EXPECT_EQ(only(rig.journal, {"run", "Complete", "update", "heartbeat"}),
            (Journal{"run s2", "Complete job-1", "update check", "heartbeat |"}));
  EXPECT_EQ(rig.log().front(), "resuming job job-1 at step 1");
}

TEST(Run, EndsQuietlyWhenTheMachineRebootsOrAnUpdateIsInPlace) {
  model::Step rebooting = step("r");
  rebooting.RebootAfter = true;
  // The second step is there to be left undone: if the job went on after the reboot request,
  // "reboot" would not be the last journal entry.
  const model::Job rebootingJob = job("job-1", {rebooting, step("s2")});
  struct Case {
    const char* name;
    std::function<void(AgentRig&)> arrange;
    std::string wantLast;  // the journal's last entry
  } cases[] = {
      {"a job's step reboots",
       [&](AgentRig& rig) {
         rig.controlPlane->answers.push_back(answerWith(envelopeOf(rebootingJob)));
       },
       "reboot"},
      {"the resumed job's step reboots",
       [&](AgentRig& rig) {
         storage::CurrentJob active;
         active.Envelope = envelopeOf(rebootingJob);
         active.JobID = "job-1";
         active.Nonce = "job-1-nonce";
         ASSERT_TRUE(rig.store->SetCurrent(active));
       },
       "reboot"},
      {"an update was swapped in",
       [](AgentRig& rig) { rig.updates->failures.push_back(updater::ErrRestartingForUpdate()); },
       "update check"},
      {"an update was swapped in, said through a wrapping",
       [](AgentRig& rig) {
         // The restart signal sits inside another error here. A check of the outermost error alone
         // would miss it, and the loop would go on as after an ordinary failed update check.
         rig.updates->failures.push_back(
             base::Error::Wrap("download Tessaron update", updater::ErrRestartingForUpdate()));
       },
       "update check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    c.arrange(rig);
    ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
    // Calling back() on an empty journal is undefined, so an empty one ends the test here.
    ASSERT_FALSE(rig.journal.empty());
    EXPECT_EQ(rig.journal.back(), c.wantLast);
    // One more heartbeat would find the script empty and cancel the context, so a context that is
    // still open shows that the loop stopped by itself.
    EXPECT_FALSE(rig.context().Done()) << "ended by the agent, not by the control plane";
  }
}

// The failed update check does not keep the heartbeat from running, and the refused job does not
// end the loop. The log holds both errors in the order in which they happened.
TEST(Run, OtherFailuresAreLoggedAndTheLoopGoesOn) {
  AgentRig rig;
  rig.updates->failures.push_back(
      base::Error("download update manifest: storage returned HTTP 404"));
  model::Job expired = job("job-1", {step("s1")});
  expired.ExpiresAt = expired.IssuedAt.Add(std::chrono::seconds(1));
  rig.controlPlane->answers.push_back(answerWith(envelopeOf(expired)));
  rig.controlPlane->answers.push_back(idle());
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  const std::vector<std::string> log = rig.log();
  // Ends the test before log[0] and log[1] could read past the end.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0],
            "Tessaron update check failed: download update manifest: storage returned "
            "HTTP 404");
  EXPECT_EQ(log[1], "job rejected or failed: job job-1: job has expired");
}

// An unreadable job state is met first by the resume attempt, which logs it and lets Run go on; an
// unreadable inventory state leaves no log line at that stage. Both cases then reach the update
// check, and the error ends Run before a heartbeat is sent.
TEST(Run, AStateFileThatCannotBeReadEndsTheLoopWithItsError) {
  struct Case {
    const char* name;
    std::function<void(AgentRig&)> arrange;
    std::vector<std::string> wantLog;
  } cases[] = {
      {"the job state",
       [](AgentRig& rig) { rig.store->failing["Load"] = -1; },
       {"could not resume active job: Load: no space left on device"}},
      // Before the loop a failed read only leaves the first scan to the jitter.
      {"the inventory state", [](AgentRig& rig) { rig.inventoryStore->failing["Load"] = -1; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    c.arrange(rig);
    EXPECT_EQ(errorOf(rig.agent().Run(rig.context())), "Load: no space left on device");
    EXPECT_EQ(rig.journal, Journal{"update check"}) << "no heartbeat";
    EXPECT_EQ(rig.log(), c.wantLog);
  }
}

// Without the wait, a control plane that kept handing out a job the agent refuses would be polled
// without a pause. Three refusals give two waits of 20 s, since the first one costs none.
TEST(Run, RefusedJobsOneAfterAnotherGetThePaceOfAnIdleAgent) {
  AgentRig rig;
  model::Job expired = job("job-0", {step("s0")});
  expired.ExpiresAt = expired.IssuedAt.Add(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) rig.controlPlane->answers.push_back(answerWith(envelopeOf(expired)));
  rig.controlPlane->answers.push_back(answerWith(envelopeOf(job("job-1", {step("s1")}))));
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  // The first refusal is followed at once; a refusal after a refusal waits a
  // poll; a job that runs is followed at once.
  EXPECT_EQ(only(rig.journal, {"heartbeat", "sleep", "run"}),
            (Journal{"heartbeat |", "heartbeat |", "sleep 20s", "heartbeat |", "sleep 20s",
                     "heartbeat |", "run s1", "heartbeat |", "sleep 5s"}));
}

TEST(Run, AJobEndThatCouldNotBeWrittenIsWrittenBeforeTheNextHeartbeat) {
  AgentRig rig;
  // The first write of the job's end fails and the second succeeds, hence two Complete entries.
  // The success report is sent after the second, and the heartbeat that follows names no active
  // job.
  rig.store->failing["Complete"] = 1;
  rig.controlPlane->answers.push_back(answerWith(envelopeOf(job("job-1", {step("s1")}))));
  ASSERT_EQ(errorOf(rig.agent().Run(rig.context())), "");
  EXPECT_EQ(only(rig.journal, {"heartbeat", "run", "Complete", "report succeeded"}),
            (Journal{"heartbeat |", "run s1", "Complete job-1", "Complete job-1",
                     "report succeeded #0: recipe completed and verified", "heartbeat |"}));
  EXPECT_FALSE(rig.state().Current);
}

}  // namespace
}  // namespace tessaron::agent
