/*
 * Checks the exact error text with which a signed job is refused, and which rule wins when a job
 * breaks several. The tests of the fixture sign a payload and pass it through TestPeer to the
 * agent's parseAndValidate, which verifies the signature and then hands the payload to CheckJob
 * with the agent's own VM id and clock. The table of rules starts from a valid job that a case may
 * alter. The last test calls CheckJob directly, without an envelope, so that it can choose the
 * target's architecture and read back the refused entry.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/base/base64.h"
#include "internal/model/records_json.h"
#include "internal/platform/platform.h"
#include "tests/support/agent_peer.h"
#include "tests/support/agent_rig.h"
#include "tests/support/signing_keys.h"

namespace tessaron::agent {
namespace {

// Every case is validated at this instant, the rig's clock.
const model::Time kNow(1780315200, 0);  // 2026-06-01T12:00:00Z

// The defaults make a step that passes as an installation or verification step. As a detector it
// would be refused, since a detector needs a software id other than 0. The members not set here
// keep the model's own defaults.
model::Step step(std::string id, int64_t softwareID = 0, std::string shell = "sh",
                 std::string script = "true") {
  model::Step s;
  s.ID = std::move(id);
  s.SoftwareID = softwareID;
  s.Shell = std::move(shell);
  s.Script = std::move(script);
  return s;
}

// Ids count from 0 while the validation messages count positions from 1, so the first step of
// steps(1, "install-") is reported as "step 1 (install-0)".
std::vector<model::Step> steps(int n, std::string_view prefix) {
  std::vector<model::Step> out;
  for (int i = 0; i < n; ++i) out.push_back(step(std::string(prefix) + std::to_string(i)));
  return out;
}

// A job that passes every rule at kNow.
model::Job validJob() { return testsupport::job("job-1", steps(1, "install-"), {}, {}, kNow); }

// The agent of agent_rig.h, whose clock reads kNow.
class JobValidationTest : public ::testing::Test {
 protected:
  // Returns the refusal's message, or an empty string when the job is accepted, so a table can
  // hold both outcomes in one column.
  std::string check(const model::SignedEnvelope& e, bool resuming = false) {
    auto job = TestPeer::parseAndValidate(rig_.agent(), e, resuming);
    return job ? "" : job.error().message();
  }
  // Signs the encoded job as it stands, altered or not, so the signature holds and the job's
  // content decides the result. EXPECT is used because the ASSERT macros return without a value
  // and do not compile in a function that returns a string.
  std::string check(const model::Job& job, bool resuming = false) {
    auto payload = model::json::Encode(job);
    EXPECT_TRUE(payload) << payload.error().message();
    return check(testsupport::signedPayload(*payload), resuming);
  }

  // GoogleTest builds a new fixture, and so a new rig, for each test, but the cases of one table
  // share it. That works because parseAndValidate is const and takes the job to check from its
  // argument.
  testsupport::AgentRig rig_;
};

// The order of the rules is part of what is tested. Cases that break two rules at once, such as
// schema 2 without an id, expect the message of the rule that is checked first.
TEST_F(JobValidationTest, RulesInOrder) {
  using Change = std::function<void(model::Job&)>;
  const std::string kWindow = "job validity window is invalid";
  const std::string kTooMany = "recipe contains too many steps";
  const std::string kDetector = "recipe contains an invalid detector";
  // The architecture is the build's own (amd64 or arm64): a recipe for the
  // other one, or naming the processor instead of the architecture, is refused.
  const bool kOnArm = platform::kArch == "arm64";
  // On an amd64 build these become arm64, x86_64 and AMD64. The first two must be refused and the
  // third accepted, because names are compared without regard to case but aliases are not
  // translated.
  const std::string kOtherArch = kOnArm ? "amd64" : "arm64";
  const std::string kProcessorName = kOnArm ? "aarch64" : "x86_64";
  const std::string kOwnArchUpper = kOnArm ? "ARM64" : "AMD64";
  const std::string kArchRefused =
      "recipe does not support architecture " + std::string(platform::kArch);
  struct Case {
    const char* name;
    Change change;
    std::string want;  // "" when valid
    // Cases that leave this out are checked as newly received jobs. Resuming waives the expiry
    // rule alone among the time rules tested here: an invalid window or an issue time too far
    // ahead is still refused.
    bool resuming = false;
  } cases[] = {
      {"valid", [](model::Job&) {}, ""},
      {"no schema version", [](model::Job& j) { j.SchemaVersion = 0; },
       "unsupported job schema version 0"},
      {"schema 2 and no id", [](model::Job& j) { j.SchemaVersion = 2, j.ID.clear(); },
       "unsupported job schema version 2"},
      {"no id", [](model::Job& j) { j.ID.clear(); }, "job id and nonce are required"},
      {"no nonce", [](model::Job& j) { j.Nonce.clear(); }, "job id and nonce are required"},
      {"id of one space", [](model::Job& j) { j.ID = " "; }, ""},
      {"kind in capitals", [](model::Job& j) { j.Kind = "Recipe"; },
       "unsupported job kind \"Recipe\""},
      {"kind with a control byte", [](model::Job& j) { j.Kind = "re\ncipe"; },
       "unsupported job kind \"re\\ncipe\""},
      {"no recipe", [](model::Job& j) { j.Recipe.reset(); },
       "recipe id and recipe version are required"},
      {"no recipe version", [](model::Job& j) { j.Recipe->Version.clear(); },
       "recipe id and recipe version are required"},
      {"vm id in other case", [](model::Job& j) { j.VMID = "VM-1"; },
       "job belongs to a different VM"},
      {"expired and for another VM",
       [](model::Job& j) {
         // Both changes are refusals on their own. The expected message shows that the machine is
         // compared before the expiry.
         j.VMID = "vm-2";
         j.ExpiresAt = kNow.Add(-std::chrono::seconds(1));
       },
       "job belongs to a different VM"},
      {"expiry equals issue time", [](model::Job& j) { j.ExpiresAt = j.IssuedAt; }, kWindow},
      {"expiry before issue time",
       [](model::Job& j) { j.ExpiresAt = j.IssuedAt.Add(-std::chrono::seconds(1)); }, kWindow},
      {"no issue time", [](model::Job& j) { j.IssuedAt = {}; }, kWindow},
      {"no issue time when resuming", [](model::Job& j) { j.IssuedAt = {}; }, kWindow, true},
      {"no expiry", [](model::Job& j) { j.ExpiresAt = {}; }, kWindow},
      {"issued exactly 5 minutes ahead",
       [](model::Job& j) { j.IssuedAt = kNow.Add(std::chrono::minutes(5)); }, ""},
      {"issued 5 minutes and 1 s ahead",
       [](model::Job& j) { j.IssuedAt = kNow.Add(std::chrono::seconds(301)); },
       "job was issued too far in the future"},
      {"issued ahead when resuming",
       [](model::Job& j) { j.IssuedAt = kNow.Add(std::chrono::seconds(301)); },
       "job was issued too far in the future", true},
      {"expired a second ago",
       [](model::Job& j) { j.ExpiresAt = kNow.Add(-std::chrono::seconds(1)); }, "job has expired"},
      {"expired when resuming",
       [](model::Job& j) { j.ExpiresAt = kNow.Add(-std::chrono::seconds(1)); }, "", true},
      {"expires now", [](model::Job& j) { j.ExpiresAt = kNow; }, ""},
      {"platforms LINUX and *",
       [](model::Job& j) {
         // One matching entry is enough, wherever it stands in the list, and its case does not
         // matter.
         j.Recipe->Platforms = std::vector<std::string>{"windows", "LINUX"};
       },
       ""},
      {"platform *", [](model::Job& j) { j.Recipe->Platforms = std::vector<std::string>{"*"}; },
       ""},
      {"platform windows only",
       [](model::Job& j) { j.Recipe->Platforms = std::vector<std::string>{"windows"}; },
       "recipe does not support linux"},
      {"the other architecture only",
       [&](model::Job& j) { j.Recipe->Architectures = std::vector<std::string>{kOtherArch}; },
       kArchRefused},
      {"the processor's name",
       [&](model::Job& j) { j.Recipe->Architectures = std::vector<std::string>{kProcessorName}; },
       kArchRefused},
      {"the architecture in capitals",
       [&](model::Job& j) { j.Recipe->Architectures = std::vector<std::string>{kOwnArchUpper}; },
       ""},
      {"both architectures",
       [](model::Job& j) {
         // Naming both keeps the expected result the same whichever architecture the tests are
         // built for.
         j.Recipe->Architectures = std::vector<std::string>{"amd64", "arm64"};
       },
       ""},
      {"no steps but a full verification list",
       [](model::Job& j) {
         // Verification steps do not make up for missing installation steps, however many there
         // are.
         j.Recipe->Steps.reset();
         j.Recipe->Verify = steps(100, "verify-");
       },
       "recipe contains no installation steps"},
      {"empty step list", [](model::Job& j) { j.Recipe->Steps = std::vector<model::Step>{}; },
       "recipe contains no installation steps"},
      {"100 of each",
       [](model::Job& j) {
         // The limit of 100 is inclusive and counts per list, so this job passes with 300 entries
         // in total.
         j.Recipe->Steps = steps(100, "install-");
         j.Recipe->Verify = steps(100, "verify-");
         std::vector<model::Step> detectors;
         // Software ids start at 1 because 0 is refused. The detectors all share the id "d", which
         // is accepted.
         for (int i = 1; i <= 100; ++i) detectors.push_back(step("d", i, "sh", "exit 1"));
         j.Recipe->Detectors = detectors;
       },
       ""},
      {"101 steps", [](model::Job& j) { j.Recipe->Steps = steps(101, "install-"); }, kTooMany},
      {"101 verification steps", [](model::Job& j) { j.Recipe->Verify = steps(101, "verify-"); },
       kTooMany},
      {"101 detectors",
       [](model::Job& j) {
         // Each detector is valid by itself, so the count alone can cause the refusal.
         std::vector<model::Step> detectors;
         for (int i = 1; i <= 101; ++i) detectors.push_back(step("d", i, "sh", "exit 1"));
         j.Recipe->Detectors = detectors;
       },
       kTooMany},
      {"detector software id 0",
       [](model::Job& j) { j.Recipe->Detectors = std::vector{step("d", 0)}; }, kDetector},
      {"detector of blank script",
       [](model::Job& j) { j.Recipe->Detectors = std::vector{step("d", 4, "sh", "  \t\n")}; },
       kDetector},
      {"detector shell zsh",
       [](model::Job& j) { j.Recipe->Detectors = std::vector{step("d", 5, "zsh")}; },
       "invalid detector for software 5: shell \"zsh\" is not allowed on linux"},
      {"first bad detector decides",
       [](model::Job& j) {
         // The second detector breaks the software id rule, which has a different message. Getting
         // the first one's message shows that the list is checked entry by entry and stops at the
         // first bad one.
         j.Recipe->Detectors = std::vector{step("d", 5, "zsh"), step("e", 0)};
       },
       "invalid detector for software 5: shell \"zsh\" is not allowed on linux"},
      {"detector shell BASH",
       [](model::Job& j) { j.Recipe->Detectors = std::vector{step("d", 6, "BASH")}; }, ""},
      {"detector over 6 h",
       [](model::Job& j) {
         model::Step d = step("d", 6);
         // One second over the limit: 6 h is 21600 s, which a later case accepts.
         d.TimeoutSeconds = 21601;
         j.Recipe->Detectors = std::vector{d};
       },
       "invalid detector for software 6: step timeout exceeds 6h0m0s"},
      // Every step must be one the runner would start, before any of them runs.
      {"installation step without id and with zsh",
       [](model::Job& j) { j.Recipe->Steps = std::vector{step("", 0, "zsh", "")}; },
       "invalid installation step 1: step id is required"},
      {"installation step in zsh after a good one",
       [](model::Job& j) {
         // The message gives the position from 1 and then the id, so "b" at index 1 becomes "2
         // (b)". A step without an id is named by its position alone, as in the case above.
         j.Recipe->Steps = std::vector{step("a"), step("b", 0, "zsh")};
       },
       "invalid installation step 2 (b): shell \"zsh\" is not allowed on linux"},
      {"verification step of 30000 s",
       [](model::Job& j) {
         model::Step v = step("check");
         v.TimeoutSeconds = 30000;
         j.Recipe->Verify = std::vector{step("first"), v};
       },
       "invalid verification step 2 (check): step timeout exceeds 6h0m0s"},
      {"step of 6 h exactly", [](model::Job& j) { (*j.Recipe->Steps)[0].TimeoutSeconds = 21600; },
       ""},
      {"environment name with =",
       [](model::Job& j) {
         (*j.Recipe->Steps)[0].Environment = {{"A=B", "1"}};
       },
       "invalid installation step 1 (install-0): invalid environment variable name \"A=B\""},
      {"installation steps come before verification steps",
       [](model::Job& j) {
         // Assigned first but reported second: the order of checking follows the kind of list, not
         // the order in which the job was filled.
         j.Recipe->Verify = std::vector{step("v", 0, "zsh")};
         j.Recipe->Steps = std::vector{step("s", 0, "sh", " ")};
       },
       "invalid installation step 1 (s): step script is empty"},
  };
  for (const Case& c : cases) {
    // A new job for each case, so that one change cannot carry over into the next.
    model::Job job = validJob();
    c.change(job);
    EXPECT_EQ(check(job, c.resuming), c.want) << c.name;
  }
}

TEST_F(JobValidationTest, SignatureAndDecodingComeFirst) {
  // A signature of other bytes: the verifier's error, although the payload is no JSON.
  model::SignedEnvelope forged = testsupport::signedPayload("other");
  // The signature still belongs to "other". If decoding came first, this payload would give a
  // parse error instead.
  forged.Payload = base::Base64Encode("not json");
  EXPECT_EQ(check(forged), "job signature is invalid");
  model::SignedEnvelope wrongAlgorithm = testsupport::signedPayload("{}");
  // An empty object would fail the schema version rule, so this message shows that the algorithm
  // is looked at before the content.
  wrongAlgorithm.Algorithm = "rsa-pkcs1-sha256";
  EXPECT_EQ(check(wrongAlgorithm), "unsupported signature algorithm \"rsa-pkcs1-sha256\"");

  // Correctly signed, so decoding is what fails: on text that is no JSON, on an array instead of
  // an object, and on a string where a number belongs.
  for (std::string_view payload : {"not json", "[]", R"({"schema_version":"1"})"}) {
    const std::string error = check(testsupport::signedPayload(payload));
    // The prefix is 18 characters long, so a longer message must carry some detail after it. The
    // wording of that detail is left open.
    EXPECT_TRUE(error.starts_with("parse signed job: ") && error.size() > 18) << error;
  }
  // Unknown keys are ignored; an absent schema_version reads as 0.
  EXPECT_EQ(check(testsupport::signedPayload(R"({"id":"j","extra":[1,2]})")),
            "unsupported job schema version 0");
}

// The rules on a payload for a named machine, as an operator's tool applies
// them: the target's architecture counts, and a refused detector is named.
TEST(CheckJob, TargetAndRefusedEntry) {
  // Declared before the clock that is built on it, and therefore destroyed after it.
  testsupport::Journal journal;
  testsupport::FakeClock clock(journal);  // reads kNow
  model::Job arm = validJob();
  arm.Recipe->Architectures = std::vector<std::string>{"arm64"};
  // The steps are valid and the first detector too, so the refusal must point at the second
  // detector, index 1.
  model::Job badDetector = testsupport::job("job-1", steps(1, "install-"), {},
                                            {step("d1", 1), step("d2", 2, "zsh")}, kNow);
  struct Case {
    const char* name;
    model::Job job;
    std::string_view arch;
    std::string want;
    std::string list;
    // Counts from 0, unlike the positions in messages. An empty list name with index 0 means that
    // no entry was at fault, either because the job passed or because a rule on the whole recipe
    // refused it.
    std::size_t index;
  } cases[] = {
      {"arm64 recipe on arm64", arm, "arm64", "", "", 0},
      {"arm64 recipe on amd64", arm, "amd64", "recipe does not support architecture amd64", "", 0},
      {"second detector's shell", badDetector, "amd64",
       "invalid detector for software 2: shell \"zsh\" is not allowed on linux", "detectors", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = model::json::Encode(c.job);
    ASSERT_TRUE(payload);
    // A new Entry for each case, so that a position from an earlier refusal cannot show up in a
    // later one.
    Entry entry;
    auto got = CheckJob(*payload, Target{std::string(testsupport::kVMID), "linux", c.arch}, clock,
                        false, &entry);
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
    EXPECT_EQ(entry.list, c.list);
    EXPECT_EQ(entry.index, c.index);
  }
}

}  // namespace
}  // namespace tessaron::agent
