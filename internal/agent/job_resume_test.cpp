// resume: the job the store still holds after a restart or a reboot, in one
// process (agent_rig.h).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "tests/support/agent_peer.h"
#include "tests/support/agent_rig.h"
#include "tests/support/error_of.h"

namespace tessaron::agent {
namespace {

using namespace testsupport;

// Stores j as the active job with its progress, as a job interrupted there
// left it, and forgets what the journal holds so far.
void persist(AgentRig& rig, const model::Job& j, int64_t nextStep, storage::JobPhase phase,
             model::SignedEnvelope envelope = {}) {
  storage::CurrentJob current;
  current.Envelope = envelope.Payload.empty() ? envelopeOf(j) : std::move(envelope);
  current.JobID = j.ID;
  current.Nonce = j.Nonce;
  current.NextStep = nextStep;
  current.Phase = phase;
  ASSERT_TRUE(rig.store->SetCurrent(current));
  rig.journal.clear();
}

// The steps that ran, the reports' statuses and step ids, and the store's
// writes, in order.
Journal course(const Journal& journal) {
  Journal kept;
  for (const std::string& entry : journal) {
    if (entry.starts_with("run ") || entry.starts_with("Complete") ||
        entry.starts_with("ClearCurrent") || entry.starts_with("Advance")) {
      kept.push_back(entry);
    } else if (entry.starts_with("report ")) {
      std::string head = entry.substr(0, entry.find('#'));
      if (head.ends_with(' ')) head.pop_back();  // a report without a step
      kept.push_back(head);
    }
  }
  return kept;
}

TEST(Resume, ContinuesFromThePersistedStepOfItsPhase) {
  // Software 5 is installed: its detector exits 0, so step s3 is skipped
  // whenever the installation phase is entered.
  const model::Job j = job("job-1", {step("s1"), step("s2"), step("s3", 5)},
                           {step("v1"), step("v2")}, {step("d5", 5)});
  struct Case {
    int64_t next;
    storage::JobPhase phase;
    Journal want;
  } cases[] = {
      {0,
       storage::JobPhase::kInstall,
       {"run d5",
        "report running s1",
        "run s1",
        "Advance 1 install",
        "report running s1",
        "report running s2",
        "run s2",
        "Advance 2 install",
        "report running s2",
        "Advance 3 install",
        "report running s3",
        "Advance 0 verify",
        "report verifying v1",
        "run v1",
        "Advance 1 verify",
        "report verifying v1",
        "report verifying v2",
        "run v2",
        "Advance 2 verify",
        "report verifying v2",
        "Complete job-1",
        "report succeeded"}},
      // The detectors run again: what an earlier step installed is skipped.
      {2,
       storage::JobPhase::kInstall,
       {"run d5", "Advance 3 install", "report running s3", "Advance 0 verify",
        "report verifying v1", "run v1", "Advance 1 verify", "report verifying v1",
        "report verifying v2", "run v2", "Advance 2 verify", "report verifying v2",
        "Complete job-1", "report succeeded"}},
      // At the end of the installation list: only the phase switch is left.
      {3,
       storage::JobPhase::kInstall,
       {"run d5", "Advance 0 verify", "report verifying v1", "run v1", "Advance 1 verify",
        "report verifying v1", "report verifying v2", "run v2", "Advance 2 verify",
        "report verifying v2", "Complete job-1", "report succeeded"}},
      {7,
       storage::JobPhase::kInstall,
       {"run d5", "Advance 0 verify", "report verifying v1", "run v1", "Advance 1 verify",
        "report verifying v1", "report verifying v2", "run v2", "Advance 2 verify",
        "report verifying v2", "Complete job-1", "report succeeded"}},
      // In the verification phase no detector runs.
      {1,
       storage::JobPhase::kVerify,
       {"report verifying v2", "run v2", "Advance 2 verify", "report verifying v2",
        "Complete job-1", "report succeeded"}},
      // A reboot after the last verification step: only the completion is left.
      {2, storage::JobPhase::kVerify, {"Complete job-1", "report succeeded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.next) +
                 (c.phase == storage::JobPhase::kVerify ? " verifying" : " installing"));
    AgentRig rig;
    rig.runner->script["d5"] = exited("d5", 0);
    persist(rig, j, c.next, c.phase);
    ASSERT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), "");
    EXPECT_EQ(course(rig.journal), c.want);
    ASSERT_FALSE(rig.log().empty());
    EXPECT_EQ(rig.log().front(), "resuming job job-1 at step " + std::to_string(c.next));
    EXPECT_FALSE(rig.state().Current);
  }
}

TEST(Resume, APersistedJobThatNoLongerPassesIsDroppedUnreported) {
  const model::Job j = job("job-1", {step("s1")});
  model::SignedEnvelope tampered = envelopeOf(j);
  tampered.Payload = envelopeOf(job("job-1", {step("other")})).Payload;
  model::Job otherVM = j;
  otherVM.VMID = "vm-2";
  model::Job fromTheFuture = j;
  fromTheFuture.IssuedAt = model::Time(1780315200, 0).Add(std::chrono::minutes(6));
  fromTheFuture.ExpiresAt = fromTheFuture.IssuedAt.Add(std::chrono::hours(1));
  struct Case {
    const char* name;
    model::SignedEnvelope envelope;
    std::string want;
  } cases[] = {
      {"signature of other bytes", tampered,
       "discard invalid persisted job: job signature is invalid"},
      {"another machine's", envelopeOf(otherVM),
       "discard invalid persisted job: job belongs to a different VM"},
      {"issued after the clock went back", envelopeOf(fromTheFuture),
       "discard invalid persisted job: job was issued too far in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    persist(rig, j, 1, storage::JobPhase::kInstall, c.envelope);
    EXPECT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), c.want);
    EXPECT_EQ(rig.journal, Journal{"ClearCurrent"});
    const storage::State state = rig.state();
    EXPECT_FALSE(state.Current);
    EXPECT_FALSE(state.Completed) << "its nonce is not recorded";
  }

  // A failure to drop it is not reported; the job is dropped at the next start.
  AgentRig rig;
  persist(rig, j, 1, storage::JobPhase::kInstall, tampered);
  rig.store->failing["ClearCurrent"] = 1;
  EXPECT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())),
            "discard invalid persisted job: job signature is invalid");
  EXPECT_TRUE(rig.state().Current);
}

TEST(Resume, AnExpiredPersistedJobIsResumed) {
  AgentRig rig;
  model::Job j = job("job-1", {step("s1"), step("s2")});
  j.IssuedAt = rig.clock->wall.Add(-std::chrono::hours(2));
  j.ExpiresAt = rig.clock->wall.Add(-std::chrono::hours(1));
  persist(rig, j, 1, storage::JobPhase::kInstall);
  ASSERT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), "");
  EXPECT_EQ(course(rig.journal),
            (Journal{"report running s2", "run s2", "Advance 2 install", "report running s2",
                     "Advance 0 verify", "Complete job-1", "report succeeded"}));
}

TEST(Resume, ANegativePersistedStepFailsTheJob) {
  AgentRig rig;
  persist(rig, job("job-1", {step("s1")}), -1, storage::JobPhase::kInstall);
  const std::string want = "persisted job progress is invalid: next step -1 is negative";
  EXPECT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), want);
  EXPECT_EQ(rig.journal, (Journal{"report failed #0: " + want, "Complete job-1"}));
}

TEST(Resume, NothingToResume) {
  AgentRig rig;
  EXPECT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), "");
  EXPECT_EQ(rig.journal, Journal{});
  rig.store->failing["Load"] = 1;
  EXPECT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), "Load: no space left on device");
  EXPECT_EQ(rig.journal, Journal{});
}

TEST(Resume, AJobWhoseEndWasNotWrittenIsCompletedWithoutRunningAStep) {
  AgentRig rig;
  rig.store->failing["Complete"] = 1;
  const base::Status started = TestPeer::start(
      rig.agent(), rig.context(), envelopeOf(job("job-1", {step("s1")}, {step("v1")})));
  ASSERT_FALSE(started);
  ASSERT_TRUE(rig.state().Current);

  // A new agent on the same files, as after a restart.
  AgentRig restarted;
  persist(restarted, job("job-1", {step("s1")}, {step("v1")}), rig.state().Current->NextStep,
          rig.state().Current->Phase);
  ASSERT_EQ(errorOf(TestPeer::resume(restarted.agent(), restarted.context())), "");
  EXPECT_EQ(course(restarted.journal), (Journal{"Complete job-1", "report succeeded"}));
}

}  // namespace
}  // namespace tessaron::agent
