#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/base64.h"
#include "internal/model/records_json.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::agent {
namespace {

using std::chrono::nanoseconds;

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

TEST(ErrRebootScheduled, KeepsItsIdentityThroughWrapping) {
  const base::Error wrapped =
      base::Error::Wrap("outer", base::Error::Wrap("inner", ErrRebootScheduled()));
  EXPECT_TRUE(wrapped.Is(ErrRebootScheduled()));
  EXPECT_EQ(ErrRebootScheduled().message(), "reboot scheduled");
  EXPECT_FALSE(base::Error("reboot scheduled").Is(ErrRebootScheduled()));
}

// An agent without a control plane (its reports are logged as not sent) whose
// state file lives in a temporary directory and whose log goes to a file.
class JobEndTest : public ::testing::Test {
 protected:
  JobEndTest()
      : logFd_(::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        agent_{
            .config = {},
            .configPath = dir_.file("config.json"),
            .client = nullptr,
            .verifier = std::make_shared<const signing::Verifier>(
                testsupport::mustLoad(testsupport::signingMaterial().pkixPem)),
            .store = storage::Store::New(dir_.file("state.json")),
            .inventoryStore = inventory::Store::New(dir_.file("inventory.json")),
            .runner = {},
            .logger = std::make_shared<const base::Logger>(logFd_),
            .pollInterval = std::chrono::seconds(20),
            .updateChecker = nullptr,
            .updateInterval = std::chrono::seconds(300),
            .unrecordedEnd = std::nullopt,
        } {
    agent_.config.VMID = "vm-1";
  }
  ~JobEndTest() override { ::close(logFd_); }

  // A job valid now whose one installation step appends a line to "runs".
  model::Job job(std::string id, std::string nonce) const {
    model::Job j;
    j.SchemaVersion = 1;
    j.ID = std::move(id);
    j.VMID = "vm-1";
    j.Nonce = std::move(nonce);
    const model::Time now = model::Time::Now();
    j.IssuedAt = now.Add(-std::chrono::minutes(1));
    j.ExpiresAt = now.Add(std::chrono::hours(1));
    j.Kind = "recipe";
    model::Recipe r;
    r.ID = "nginx";
    r.Version = "1.0";
    model::Step s;
    s.ID = "install";
    s.Shell = "sh";
    s.Script = "echo ran >> '" + dir_.file("runs") + "'";
    r.Steps = std::vector<model::Step>{s};
    j.Recipe = std::move(r);
    return j;
  }
  static model::SignedEnvelope envelope(const model::Job& j) {
    auto payload = model::json::Encode(j);
    EXPECT_TRUE(payload) << payload.error().message();
    model::SignedEnvelope e;
    e.Algorithm = "rsa-pss-sha256";
    e.KeyID = "operator";
    e.Payload = base::Base64Encode(*payload);
    e.Signature = base::Base64Encode(testsupport::signingMaterial().sign(*payload, 32));
    return e;
  }
  // Makes j the active job, as start does before running it.
  void activate(const model::Job& j) {
    storage::CurrentJob current;
    current.Envelope = envelope(j);
    current.JobID = j.ID;
    current.Nonce = j.Nonce;
    ASSERT_TRUE(agent_.store.SetCurrent(current));
  }
  // A directory where the state file's replacement is written: every write
  // of the state file fails while it is there.
  void blockStateWrites() { std::filesystem::create_directory(dir_.file("state.json.tmp")); }
  void unblockStateWrites() { std::filesystem::remove(dir_.file("state.json.tmp")); }
  std::string log() const { return testsupport::ReadFile(dir_.file("log")); }
  std::size_t runs() const {
    if (!std::filesystem::exists(dir_.file("runs"))) return 0;
    const std::string text = testsupport::ReadFile(dir_.file("runs"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testsupport::TempDir dir_;
  int logFd_;
  Agent agent_;
};

TEST_F(JobEndTest, StartMarksOnlyRefusalsAsRefused) {
  model::Job expired = job("job-expired", "n-expired");
  expired.IssuedAt = model::Time::Now().Add(-std::chrono::hours(2));
  expired.ExpiresAt = model::Time::Now().Add(-std::chrono::hours(1));
  model::Job otherVM = job("job-other", "n-other");
  otherVM.VMID = "vm-2";
  model::Job failing = job("job-failing", "n-failing");
  failing.Recipe->Steps->front().Script = "exit 3";
  const model::Job good = job("job-good", "n-good");

  struct Case {
    const char* name;
    model::Job job;
    std::string wantError;  // "" for success
    bool wantRefused;
  } cases[] = {
      {"expired", expired, "job has expired", true},
      {"another machine's", otherVM, "job belongs to a different VM", true},
      {"valid", good, "", false},
      {"valid, offered again", good, "job nonce has already been seen", true},
      {"valid with a failing step", failing, "step install failed with exit code 3", false},
  };
  for (const Case& c : cases) {
    auto started = agent_.start(base::Context::Background(), envelope(c.job));
    if (c.wantError.empty()) {
      EXPECT_TRUE(started) << c.name << ": " << started.error().message();
      continue;
    }
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message(), c.wantError) << c.name;
    EXPECT_EQ(started.error().Is(ErrJobRefused()), c.wantRefused) << c.name;
  }
  EXPECT_EQ(runs(), 1u) << "only the valid job's step ran";
}

TEST_F(JobEndTest, AnEndThatCouldNotBeWrittenIsWrittenLaterWithoutRunningSteps) {
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "after success" : "after failure");
    const model::Job j = job(succeeded ? "job-ok" : "job-bad", succeeded ? "n-ok" : "n-bad");
    activate(j);
    blockStateWrites();
    const base::Status ended =
        succeeded ? agent_.finishSucceeded(base::Context::Background(), j)
                  : agent_.finishFailed(base::Context::Background(), j, base::Error("step failed"));
    ASSERT_FALSE(ended);
    ASSERT_TRUE(agent_.unrecordedEnd);
    EXPECT_EQ(agent_.unrecordedEnd->succeeded, succeeded);

    // Still blocked: the write is tried again, the job stays active.
    agent_.recordUnrecordedEnd(base::Context::Background());
    ASSERT_TRUE(agent_.unrecordedEnd);
    EXPECT_NE(log().find("could not record the end of job " + j.ID + ": "), std::string::npos);
    auto state = agent_.store.Load();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->Current);
    EXPECT_EQ(state->Current->JobID, j.ID);

    unblockStateWrites();
    agent_.recordUnrecordedEnd(base::Context::Background());
    EXPECT_FALSE(agent_.unrecordedEnd);
    state = agent_.store.Load();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->Current);
    ASSERT_TRUE(state->Completed);
    EXPECT_EQ(state->Completed->back().JobID, j.ID);
    // The owed report goes out once, after the write: without a control plane
    // it shows as a report that could not be sent.
    const std::string owed = "could not report job " + j.ID + " status succeeded";
    EXPECT_EQ(log().find(owed) != std::string::npos, succeeded);
    const std::string completed = "job " + j.ID + " (nginx@1.0) completed";
    EXPECT_EQ(log().find(completed) != std::string::npos, succeeded);

    agent_.recordUnrecordedEnd(base::Context::Background());
    EXPECT_EQ(log().find(owed), log().rfind(owed)) << "nothing is sent twice";
  }
  EXPECT_EQ(runs(), 0u) << "no step ran";
}

TEST_F(JobEndTest, AnEndOfAJobNoLongerActiveIsForgotten) {
  const model::Job first = job("job-1", "n-1");
  const model::Job second = job("job-2", "n-2");
  activate(first);
  agent_.unrecordedEnd = Agent::UnrecordedEnd{.job = first, .succeeded = true};
  activate(second);
  agent_.recordUnrecordedEnd(base::Context::Background());
  EXPECT_FALSE(agent_.unrecordedEnd);
  auto state = agent_.store.Load();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->Current);
  EXPECT_EQ(state->Current->JobID, "job-2") << "the active job is not ended for another";
}

}  // namespace
}  // namespace tessaron::agent
