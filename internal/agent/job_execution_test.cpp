// Jobs from acceptance to their end, in one process: the agent of agent_rig.h
// with a runner that answers from a script, a control plane that records, the
// real job state store on a temporary directory (told to fail where a case
// needs it) and a reboot that is only recorded.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/storage/json_file.h"
#include "tests/support/agent_peer.h"
#include "tests/support/agent_rig.h"
#include "tests/support/error_of.h"

namespace tessaron::agent {
namespace {

using namespace testsupport;
using std::chrono::nanoseconds;

// Spelled out here on its own, so a change of the agent's wording fails these tests.
constexpr std::string_view kSensitive = "[output hidden because this step is marked sensitive]";

// Half a millisecond rounds up, and the carry reaches the larger units: 999.5 ms give 1s. The last
// case is 3,725.0416 s; adding 0.5 ms and cutting to whole milliseconds leaves 3,725.042 s,
// printed as 1h2m5.042s.
TEST(StepDurationText, RoundsToTheNearestMillisecondHalfUp) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(400'000), "0s"},
      {nanoseconds(499'999), "0s"},
      {nanoseconds(500'000), "1ms"},
      {nanoseconds(1'499'999), "1ms"},
      {nanoseconds(1'500'000), "2ms"},
      {nanoseconds(999'500'000), "1s"},
      {nanoseconds(1'500'000'000), "1.5s"},
      {nanoseconds(61'500'000'000), "1m1.5s"},
      {nanoseconds(120'250'400'000), "2m0.25s"},
      {nanoseconds(3'725'041'600'000), "1h2m5.042s"},
  };
  for (const Case& c : cases) EXPECT_EQ(stepDurationText(c.d), c.want) << c.d.count();
}

// The pause is recognised by identity: two layers of Wrap keep it reachable for Is(), while a new
// error with the same text does not match.
TEST(ErrRebootScheduled, KeepsItsIdentityThroughWrapping) {
  const base::Error wrapped =
      base::Error::Wrap("outer", base::Error::Wrap("inner", ErrRebootScheduled()));
  EXPECT_TRUE(wrapped.Is(ErrRebootScheduled()));
  EXPECT_EQ(ErrRebootScheduled().message(), "reboot scheduled");
  EXPECT_FALSE(base::Error("reboot scheduled").Is(ErrRebootScheduled()));
}

// The message of a failed call, or "" after a success.

base::Status start(AgentRig& rig, const model::Job& j) {
  // Enters at Agent::start with the job in an envelope, so validation and the nonce check run
  // before the steps do.
  return TestPeer::start(rig.agent(), rig.context(), envelopeOf(j));
}

// The journal holds store writes, reports and runs in one sequence. It shows that the job is
// stored before it is reported as accepted, that Advance comes between a run and its completion
// report, and that Complete comes before the final report. Advance names the next step, so step #0
// is followed by Advance 1.
TEST(JobRun, EveryStepIsPersistedThenReportedInOrder) {
  AgentRig rig;
  rig.runner->script["s1"] = exited("s1", 0, "one\n");
  // 61,500 ms are reported as 1m1.5s; s1 and s2 are given no duration here and are reported with
  // the rig's 1.5s.
  rig.runner->script["v1"] = exited("v1", 0, "checked\n", std::chrono::milliseconds(61'500));
  ASSERT_EQ(errorOf(start(rig, job("job-1", {step("s1"), step("s2")}, {step("v1")}))), "");
  EXPECT_EQ(rig.journal, (Journal{
                             "SetCurrent job-1",
                             "report accepted #0: signed job accepted",
                             "report running s1#0: Step s1",
                             "run s1",
                             "Advance 1 install",
                             "report running s1#0: completed in 1.5s",
                             "report running s2#1: Step s2",
                             "run s2",
                             "Advance 2 install",
                             "report running s2#1: completed in 1.5s",
                             "Advance 0 verify",
                             "report verifying v1#0: Step v1",
                             "run v1",
                             "Advance 1 verify",
                             "report verifying v1#0: completed in 1m1.5s",
                             "Complete job-1",
                             "report succeeded #0: recipe completed and verified",
                         }));
  // One entry per report, eight in all. Only the completion reports of s1 and v1 carry text: s2
  // printed nothing, and a report sent before a run has no output yet.
  std::vector<std::string> outputs;
  for (const auto& [jobID, r] : rig.controlPlane->reports) {
    EXPECT_EQ(jobID, "job-1");
    EXPECT_EQ(r.OccurredAt, rig.clock->wall) << "stamped by the agent's clock";
    outputs.push_back(r.Output);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"", "", "one\n", "", "", "", "checked\n", ""}));
  EXPECT_EQ(rig.log(),
            (std::vector<std::string>{
                "job job-1: running step 1/2 (s1)", "job job-1: running step 2/2 (s2)",
                "job job-1: verifying step 1/1 (v1)", "job job-1 (nginx@1.0) completed"}));
  // The end takes the job out of Current and leaves its nonce in Completed, where a later replay
  // is found.
  const storage::State state = rig.state();
  EXPECT_FALSE(state.Current);
  ASSERT_TRUE(state.Completed);
  ASSERT_EQ(state.Completed->size(), 1u);
  EXPECT_EQ(state.Completed->front().Nonce, "job-1-nonce");
}

// The scan follows the end of a job but cannot change it: it starts after the success report, and
// its failure is only logged.
TEST(JobRun, ASucceededJobIsFollowedByAScan) {
  AgentRig rig;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {detector(4, "echo 4.0")})));
  rig.runner->script["inventory-4"] = exited("inventory-4", 0, "4.0\n");
  ASSERT_EQ(errorOf(start(rig, job("job-1", {step("s1")}))), "");
  // only keeps the entries that match the given words, so the steps of the job and the commit of
  // the scan are left out here.
  EXPECT_EQ(only(rig.journal, {"Complete", "report succeeded", "run inventory", "upload"}),
            (Journal{"Complete job-1", "report succeeded #0: recipe completed and verified",
                     "run inventory-4", "upload full 1"}));

  // A scan that fails is logged; the job still counts as succeeded.
  rig.inventoryStore->failing["Load"] = 1;
  ASSERT_EQ(errorOf(start(rig, job("job-2", {step("s1")}))), "");
  EXPECT_EQ(rig.log().back(), "post-job inventory scan failed: Load: no space left on device");
}

// Trimming the history must not drop the nonce of a job that is still valid. The file is given
// job-long and job-0 to job-499, 501 entries; job-500 makes 502, and the limit of 500 costs the
// two oldest expired ones, job-0 and job-1. So job-long stays in front and job-2 follows it.
TEST(JobStart, AReplayIsRefusedAfter500NewerJobsWhileItIsValid) {
  AgentRig rig;
  model::Job longLived = job("job-long", {step("s1")});
  // Ten years of validity, so job-long is still valid two hours later, when the short jobs have
  // run out.
  longLived.ExpiresAt = longLived.IssuedAt.Add(std::chrono::hours(24 * 3650));
  ASSERT_EQ(errorOf(start(rig, longLived)), "");
  // 500 newer jobs ended since, as the file holds them (written at once to
  // keep the test quick), then one more that runs here and trims the history.
  storage::State state = rig.state();
  for (int i = 0; i < 500; ++i) {
    const model::Job newer = job("job-" + std::to_string(i), {step("s1")});
    state.Completed->push_back({newer.ID, newer.Nonce, rig.clock->wall, newer.ExpiresAt});
  }
  // Goes to the file directly and not through the store, so the next job has to find these entries
  // on disk.
  ASSERT_TRUE(storage::SaveJsonFile(rig.dir.file("state.json"), state));
  // Two hours on, by the agent's one clock, which the store stamps and judges
  // expiry with: those jobs have expired, and the next one is new.
  rig.clock->pass(std::chrono::hours(2));
  ASSERT_EQ(errorOf(start(rig, job("job-500", {step("s1")}, {}, {}, rig.clock->wall))), "");
  // Taken after job-500 ended, so a report for the replay would show as a higher count.
  const size_t ran = rig.controlPlane->reports.size();
  auto again = start(rig, longLived);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "job nonce has already been seen");
  EXPECT_TRUE(again.error().Is(ErrJobRefused()));
  EXPECT_EQ(rig.controlPlane->reports.size(), ran) << "nothing reported, nothing run";
  state = rig.state();
  ASSERT_TRUE(state.Completed);
  // The oldest short jobs, expired by the agent's clock, made room.
  EXPECT_EQ(state.Completed->size(), 500u);
  EXPECT_EQ(state.Completed->front().JobID, "job-long");
  EXPECT_EQ((*state.Completed)[1].JobID, "job-2");
  EXPECT_EQ(state.Completed->back().JobID, "job-500");
  EXPECT_EQ(state.Completed->back().CompletedAt, rig.clock->wall) << "stamped by the agent's clock";
  EXPECT_EQ(state.Completed->front().ExpiresAt, longLived.ExpiresAt);
}

// Each refusal happens before the job is stored, so no report, run or end may follow, and the
// error is marked ErrJobRefused while its own text stays readable.
TEST(JobStart, RefusalsReportAndWriteNothing) {
  struct Case {
    const char* name;
    // change edits the job before it goes into its envelope, and before prepares the rig; either
    // may be empty.
    std::function<void(model::Job&)> change;
    std::function<void(AgentRig&)> before;
    std::string want;
  } cases[] = {
      {"expired", [](model::Job& j) { j.ExpiresAt = j.IssuedAt.Add(std::chrono::seconds(30)); },
       nullptr, "job has expired"},
      {"another machine's", [](model::Job& j) { j.VMID = "vm-2"; }, nullptr,
       "job belongs to a different VM"},
      {"the nonce of a completed job", [](model::Job& j) { j.ID = "job-2"; },
       [](AgentRig& rig) { ASSERT_TRUE(rig.store->Complete("job-0", "job-1-nonce", {})); },
       "job nonce has already been seen"},
      {"the nonce of the active job", [](model::Job& j) { j.ID = "job-2"; },
       [](AgentRig& rig) {
         // Only the id and the nonce matter here: HasNonce has to find the nonce of the active job
         // too, not just those of completed ones.
         storage::CurrentJob active;
         active.JobID = "job-0";
         active.Nonce = "job-1-nonce";
         ASSERT_TRUE(rig.store->SetCurrent(active));
       },
       "job nonce has already been seen"},
      {"the nonces cannot be read", nullptr,
       [](AgentRig& rig) { rig.store->failing["HasNonce"] = 1; },
       "HasNonce: no space left on device"},
      {"the job cannot be stored", nullptr,
       [](AgentRig& rig) { rig.store->failing["SetCurrent"] = 1; },
       "SetCurrent: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    if (c.before) c.before(rig);
    // The setup of a case may write to the journal itself, so only entries after this point are
    // looked at.
    const std::size_t written = rig.journal.size();
    model::Job j = job("job-1", {step("s1")});
    if (c.change) c.change(j);
    const base::Status started = start(rig, j);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    EXPECT_TRUE(started.error().Is(ErrJobRefused()));
    EXPECT_TRUE(rig.controlPlane->reports.empty());
    // SetCurrent is not in the list, because the last case does reach it.
    EXPECT_EQ(only(Journal(rig.journal.begin() + static_cast<long>(written), rig.journal.end()),
                   {"run", "Advance", "Complete", "ClearCurrent"}),
              Journal{});
  }
}

// Software 7 is found and 8 is not. Steps a and d, for 7, are skipped but still advance the stored
// position; b names no software and c needs the missing 8, so both run. The verification step v
// runs although it names software 7.
TEST(JobRun, DetectedSoftwareSkipsItsInstallationStepsOnly) {
  AgentRig rig;
  rig.runner->script["d7"] = exited("d7", 0);
  rig.runner->script["d8"] = exited("d8", 1);
  const model::Job j = job("job-1", {step("a", 7), step("b"), step("c", 8), step("d", 7)},
                           {step("v", 7)}, {step("d7", 7), step("d8", 8)});
  ASSERT_EQ(errorOf(start(rig, j)), "");
  EXPECT_EQ(only(rig.journal, {"run", "Advance", "report running"}),
            (Journal{
                "run d7",
                "run d8",
                "Advance 1 install",
                "report running a#0: already installed; installation step skipped",
                "report running b#1: Step b",
                "run b",
                "Advance 2 install",
                "report running b#1: completed in 1.5s",
                "report running c#2: Step c",
                "run c",
                "Advance 3 install",
                "report running c#2: completed in 1.5s",
                "Advance 4 install",
                "report running d#3: already installed; installation step skipped",
                "Advance 0 verify",
                "run v",
                "Advance 1 verify",
            }));
  // The log counts steps from 1 and the reports from 0: a is step 1/4 here and #0 above.
  EXPECT_EQ(rig.log().front(), "job job-1: step 1/4 (a) skipped: software 7 is already installed");
}

// A detector has to exit with 0 or 1. Any other ending fails the job before s1 runs, with the
// runner's own message placed behind the software id.
TEST(JobRun, ADetectorThatCannotTellFailsTheJobBeforeAnyStep) {
  struct Case {
    const char* name;
    RunResult result;
    std::string want;
  } cases[] = {
      {"exit 2", exited("d7", 2, "garbage"),
       "preflight detector for software 7 failed: step d7 failed with exit code 2"},
      {"killed at its time limit", timedOut("d7", "30m0s"),
       "preflight detector for software 7 failed: step d7 timed out after 30m0s"},
      // Exit code 0 with an error: the runner refused it; never "installed".
      {"refused by the runner", refused("step timeout exceeds 6h0m0s"),
       "preflight detector for software 7 failed: step timeout exceeds 6h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.runner->script["d7"] = c.result;
    const base::Status started = start(rig, job("job-1", {step("s1", 7)}, {}, {step("d7", 7)}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    // The job was accepted and stored by then, so this is a failed job and not a refused one.
    EXPECT_FALSE(started.error().Is(ErrJobRefused()));
    EXPECT_EQ(only(rig.journal, {"run", "report", "Advance", "Complete"}),
              (Journal{"report accepted #0: signed job accepted", "run d7",
                       "report failed #0: " + c.want, "Complete job-1"}));
    EXPECT_FALSE(rig.state().Current);
  }
}

// The error is the runner's message followed by the output, cleaned of NUL bytes. A sensitive step
// shows the placeholder whether or not it printed anything. The job ends at once: s2 does not run,
// and no Advance is written for s1.
TEST(JobRun, AFailedStepFailsTheJobWithItsOutput) {
  struct Case {
    const char* name;
    RunResult result;
    bool sensitive;
    std::string want;
  } cases[] = {
      {"with output", exited("s1", 3, "boom\n"), false,
       "step s1 failed with exit code 3; output: boom\n"},
      {"without output", exited("s1", 3), false, "step s1 failed with exit code 3"},
      {"sensitive", exited("s1", 3, "secret"), true,
       "step s1 failed with exit code 3; output: " + std::string(kSensitive)},
      {"sensitive without output", exited("s1", 3), true,
       "step s1 failed with exit code 3; output: " + std::string(kSensitive)},
      {"refused by the runner", refused("shell \"zsh\" is not allowed on linux"), false,
       "shell \"zsh\" is not allowed on linux"},
      {"output with NUL bytes", exited("s1", 1, std::string("a\0b", 3)), false,
       "step s1 failed with exit code 1; output: ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.runner->script["s1"] = c.result;
    model::Step failing = step("s1");
    failing.Sensitive = c.sensitive;
    EXPECT_EQ(errorOf(start(rig, job("job-1", {failing, step("s2")}))), c.want);
    EXPECT_EQ(only(rig.journal, {"run", "report", "Advance", "Complete"}),
              (Journal{"report accepted #0: signed job accepted", "report running s1#0: Step s1",
                       "run s1", "report failed #0: " + c.want, "Complete job-1"}));
    const storage::State state = rig.state();
    EXPECT_FALSE(state.Current);
    ASSERT_TRUE(state.Completed);
    EXPECT_EQ(state.Completed->back().JobID, "job-1");
  }
}

// The output of successful steps is cleaned as well: NUL bytes vanish, and 70,000 bytes are cut to
// 65,536 with a note added behind them.
TEST(JobRun, ReportedOutputIsSanitized) {
  AgentRig rig;
  rig.runner->script["nul"] = exited("nul", 0, std::string("a\0b\0", 4));
  rig.runner->script["big"] = exited("big", 0, std::string(70'000, 'x'));
  rig.runner->script["loud"] = exited("loud", 0, "secret\n");
  // Has no scripted output, yet it reports the same placeholder as loud, which does print
  // something.
  model::Step quiet = step("quiet");
  quiet.Sensitive = true;
  model::Step loud = step("loud");
  loud.Sensitive = true;
  ASSERT_EQ(errorOf(start(rig, job("job-1", {step("nul"), step("big"), quiet, loud}))), "");
  std::map<std::string, std::string> outputs;
  for (const auto& [_, r] : rig.controlPlane->reports) {
    // A step that runs is reported twice, and only the report after the run carries its output.
    if (r.Message.starts_with("completed in ")) outputs[r.StepID] = r.Output;
  }
  EXPECT_EQ(outputs["nul"], "ab");
  EXPECT_EQ(outputs["big"], std::string(65'536, 'x') + "\n[report output truncated]");
  EXPECT_EQ(outputs["quiet"], kSensitive);
  EXPECT_EQ(outputs["loud"], kSensitive);
}

// The order protects the restart: s2 is stored as done before the reboot is requested, so the
// resume begins at s3 and s2 neither runs nor reboots a second time.
TEST(JobRun, ARebootInTheMiddleIsPersistedFirstAndResumedAfter) {
  AgentRig rig;
  model::Step rebooting = step("s2");
  rebooting.RebootAfter = true;
  const model::Job j =
      job("job-1", {step("s1"), rebooting, step("s3")}, {step("v1")}, {step("d", 3)});
  rig.runner->script["d"] = exited("d", 1);
  std::optional<storage::CurrentJob> atReboot;
  // Reads the state at the moment of the request; a check after start has returned could not tell
  // whether the write came before or after it.
  rig.rebooter->onReboot = [&] { atReboot = rig.state().Current; };

  const base::Status started = start(rig, j);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(ErrRebootScheduled()));
  EXPECT_EQ(only(rig.journal, {"run s2", "Advance", "report", "reboot"}),
            (Journal{"report accepted #0: signed job accepted", "report running s1#0: Step s1",
                     "Advance 1 install", "report running s1#0: completed in 1.5s",
                     "report running s2#1: Step s2", "run s2", "Advance 2 install",
                     "report running s2#1: completed in 1.5s",
                     "report waiting_for_reboot s2#1: ", "reboot"}));
  ASSERT_TRUE(atReboot) << "the job is still active when the reboot is requested";
  // s2 has index 1, so the position behind it is 2, which is s3.
  EXPECT_EQ(atReboot->NextStep, 2) << "and its store names the step after the rebooting one";
  EXPECT_EQ(atReboot->Phase, storage::JobPhase::kInstall);
  EXPECT_EQ(rig.log().back(), "job job-1: reboot requested after step s2");

  rig.journal.clear();
  // Plays the part of the restarted agent, which goes by the stored job. The phase is still
  // installation, so the detector d runs again before s3.
  ASSERT_EQ(errorOf(TestPeer::resume(rig.agent(), rig.context())), "");
  EXPECT_EQ(only(rig.journal, {"run", "report"}),
            (Journal{"run d", "report running s3#2: Step s3", "run s3",
                     "report running s3#2: completed in 1.5s", "report verifying v1#0: Step v1",
                     "run v1", "report verifying v1#0: completed in 1.5s",
                     "report succeeded #0: recipe completed and verified"}));
  // The resume adds four lines: this one, step s3, step v1 and the completion.
  EXPECT_EQ(rig.log()[rig.log().size() - 4], "resuming job job-1 at step 2");
  EXPECT_FALSE(rig.state().Current);
}

// The step itself succeeded and is stored as done, but without its reboot the job must not go on
// to s2, so it ends as failed.
TEST(JobRun, AFailedRebootRequestFailsTheJobAfterItsProgressWasStored) {
  AgentRig rig;
  rig.rebooter->error = base::Error("shutdown -r now: exit status 1");
  model::Step rebooting = step("s1");
  rebooting.RebootAfter = true;
  const std::string want = "schedule reboot after step s1: shutdown -r now: exit status 1";
  EXPECT_EQ(errorOf(start(rig, job("job-1", {rebooting, step("s2")}))), want);
  EXPECT_EQ(only(rig.journal,
                 {"run", "Advance", "reboot", "report waiting", "report failed", "Complete"}),
            (Journal{"run s1", "Advance 1 install", "report waiting_for_reboot s1#0: ", "reboot",
                     "report failed #0: " + want, "Complete job-1"}));
}

// The numbers in failing say how many calls of an operation fail. When Complete is among them, the
// job stays active and the agent remembers the end it owes; when only Advance fails, the job is
// closed as failed.
TEST(JobRun, StoreFailuresDuringTheJob) {
  struct Case {
    const char* name;
    std::map<std::string, int> failing;
    std::string want;
    Journal wantTail;  // the journal from the verification step on
    bool stillActive;
  } cases[] = {
      {"progress after a step",
       {{"Advance", 1}},
       "Advance: no space left on device",
       {"report failed #0: Advance: no space left on device", "Complete job-1"},
       false},
      // The job stays active at the end of its list, with no final report.
      {"the final write after success",
       {{"Complete", 1}},
       "Complete: no space left on device",
       {"report verifying v1#0: completed in 1.5s", "Complete job-1"},
       true},
      {"the final write after a failure",
       {{"Advance", 1}, {"Complete", 1}},
       "Advance: no space left on device; additionally failed to persist terminal state: "
       "Complete: no space left on device",
       {"report failed #0: Advance: no space left on device", "Complete job-1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.runner->onRun = [&](const model::Step& s) {
      // Armed when v1 runs, so the writes of acceptance and installation still succeed and the
      // first Advance to fail is the one after v1.
      if (s.ID == "v1") rig.store->failing = {c.failing};
    };
    const base::Status started = start(rig, job("job-1", {step("s1")}, {step("v1")}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.want);
    EXPECT_FALSE(started.error().Is(ErrJobRefused()));
    // Takes as many entries from the end of the journal as the case lists.
    const Journal tail(rig.journal.end() - static_cast<long>(c.wantTail.size()), rig.journal.end());
    EXPECT_EQ(tail, c.wantTail);
    const storage::State state = rig.state();
    EXPECT_EQ(bool(state.Current), c.stillActive);
    // An end is owed exactly when the store still holds the job as active, because both follow
    // from the failed Complete.
    EXPECT_EQ(TestPeer::unrecordedEndSucceeded(rig.agent()).has_value(), c.stillActive);
  }
}

// With every report failing, the steps still run and the end is still recorded; the failures
// appear only in the log.
TEST(JobRun, AnUnreachableControlPlaneDoesNotStopTheJob) {
  AgentRig rig;
  rig.controlPlane->reportError = base::Error("connect 127.0.0.1:9: Connection refused");
  ASSERT_EQ(errorOf(start(rig, job("job-1", {step("s1")}, {step("v1")}))), "");
  EXPECT_EQ(only(rig.journal, {"run", "Complete"}),
            (Journal{"run s1", "run v1", "Complete job-1"}));
  std::vector<std::string> failures;
  for (const std::string& line : rig.log()) {
    if (line.starts_with("could not report job job-1 status ")) failures.push_back(line);
  }
  // One for accepted, two each for s1 and v1, and one for succeeded: 1 + 2 + 2 + 1 = 6.
  EXPECT_EQ(failures.size(), 6u);
  EXPECT_EQ(failures.front(),
            "could not report job job-1 status accepted: connect 127.0.0.1:9: Connection refused");
  EXPECT_TRUE(failures.back().starts_with("could not report job job-1 status succeeded: "));
}

// Covers both kinds of end, since they are retried on different paths: a success still has its
// report and scan to come, while a failure only has its write.
TEST(JobEnd, AnEndThatCouldNotBeWrittenIsWrittenLaterWithoutRunningSteps) {
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "after success" : "after failure");
    AgentRig rig;
    if (!succeeded) rig.runner->script["s1"] = exited("s1", 3);
    // Used up by start and by the first retry, so the second retry is the one that gets through.
    rig.store->failing["Complete"] = 2;
    ASSERT_FALSE(start(rig, job("job-1", {step("s1")})));
    // The optional holds which end is owed, true for success and false for failure, so comparing
    // it with succeeded also checks that it is set.
    ASSERT_EQ(TestPeer::unrecordedEndSucceeded(rig.agent()), succeeded);

    // Still failing: tried again, the job stays active.
    TestPeer::recordUnrecordedEnd(rig.agent(), rig.context());
    EXPECT_EQ(TestPeer::unrecordedEndSucceeded(rig.agent()), succeeded);
    EXPECT_EQ(rig.log().back(),
              "could not record the end of job job-1: Complete: no space left on device");
    ASSERT_TRUE(rig.state().Current);

    rig.journal.clear();
    TestPeer::recordUnrecordedEnd(rig.agent(), rig.context());
    // Here the check is for an empty optional: nothing is owed any more.
    EXPECT_FALSE(TestPeer::unrecordedEndSucceeded(rig.agent()));
    EXPECT_FALSE(rig.state().Current);
    // The report still owed goes out once, after the write; no step runs again.
    Journal want{"Complete job-1"};
    // finishFailed reports before it writes, so after a failure there is no report left to send.
    if (succeeded) want.push_back("report succeeded #0: recipe completed and verified");
    EXPECT_EQ(rig.journal, want);
    TestPeer::recordUnrecordedEnd(rig.agent(), rig.context());
    EXPECT_EQ(rig.journal, want) << "nothing is written or sent twice";
  }
}

// A remembered end counts only for its own job. job-1 is finished but unwritten when job-2 takes
// its place in the store, and the retry compares id and nonce before it writes.
TEST(JobEnd, AnEndOfAJobNoLongerActiveIsForgotten) {
  AgentRig rig;
  rig.store->failing["Complete"] = 1;
  ASSERT_FALSE(start(rig, job("job-1", {step("s1")})));
  ASSERT_TRUE(TestPeer::unrecordedEndSucceeded(rig.agent()));
  // job-2 replaces it as the active job and stays active across a reboot.
  model::Step rebooting = step("r");
  rebooting.RebootAfter = true;
  const base::Status second = start(rig, job("job-2", {rebooting, step("s2")}));
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().Is(ErrRebootScheduled()));
  rig.journal.clear();
  TestPeer::recordUnrecordedEnd(rig.agent(), rig.context());
  // Dropped and not kept for another try, since job-1 is no longer there to be closed.
  EXPECT_FALSE(TestPeer::unrecordedEndSucceeded(rig.agent()));
  EXPECT_EQ(rig.journal, Journal{}) << "job-2 is not ended for job-1";
  const storage::State state = rig.state();
  ASSERT_TRUE(state.Current);
  EXPECT_EQ(state.Current->JobID, "job-2");
}

}  // namespace
}  // namespace tessaron::agent
