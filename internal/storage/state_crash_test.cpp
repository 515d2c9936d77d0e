// A writer killed at any moment never leaves a damaged or half-written state
// file: after every kill the file holds exactly one of the states it wrote.
//
// A forked child keeps changing the state through a Store, one operation per
// step k, so that the state after step k is a pure function of k (stateAt). The
// child kills itself with SIGKILL just before its n-th file call (open, write,
// fsync, close, rename, unlink), n running through every position of a load and
// a save in turn; a write chosen to die first writes half its bytes, leaving a
// torn temporary file. The parent reads the file, finds the step it claims to
// be from and compares the bytes with those of stateAt of that step. The next
// child carries on from whatever the file holds. Where the kills land depends
// only on n, never on timing, so every run tests the same moments.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/storage/json_file.h"
#include "internal/storage/state.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

// Fault injection for the writer child. These definitions take the place of the
// C library's for every call the test binary makes itself; while killAtCall is
// negative (always, in the parent) they go straight to the kernel.
namespace {

long killAtCall = -1;

// True for the call that is to die: the killAtCall-th from when it was set.
bool dieHere() { return killAtCall >= 0 && killAtCall-- == 0; }

[[noreturn]] void die() {
  ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (dieHere()) die();
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (dieHere()) {
    ::syscall(SYS_write, fd, bytes, count / 2);
    die();
  }
  return ::syscall(SYS_write, fd, bytes, count);
}

int fsync(int fd) {
  if (dieHere()) die();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

int close(int fd) {
  if (dieHere()) die();
  return static_cast<int>(::syscall(SYS_close, fd));
}

// The *at system calls, as for open: arm64 has no plain rename or unlink.
int rename(const char* from, const char* to) noexcept {
  if (dieHere()) die();
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

int unlink(const char* path) noexcept {
  if (dieHere()) die();
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

}  // extern "C"

namespace tessaron::storage {
namespace {

using model::Time;

constexpr int64_t kBaseSeconds = 1741064767;  // 2025-03-04T05:06:07Z

// Stamps of varying text length (the fraction loses its trailing zeros).
Time stampOf(int64_t k) {
  return Time(kBaseSeconds + k, static_cast<int32_t>((k * 7919) % 1000) * 1'000'000);
}

CurrentJob jobSetAt(int64_t s) {
  CurrentJob j;
  // Envelopes of different sizes, so that a torn file could not pass for another state.
  j.Envelope = {"rsa-pss-sha256", "key-1",
                std::string(static_cast<size_t>(40 + (s * 37) % 4000), 'A' + s % 26), "c2ln"};
  j.JobID = "job-" + std::to_string(s);
  j.Nonce = "nonce-" + std::to_string(s);
  j.NextStep = s;
  j.Phase = s % 2 == 1 ? JobPhase::kVerify : JobPhase::kInstall;
  return j;
}

// Step k: k%5 == 1 sets a new job, 2..4 advance it, 0 completes it.
base::Status applyStep(Store& store, int64_t k) {
  switch (k % 5) {
    case 1:
      return store.SetCurrent(jobSetAt(k));
    case 0:
      return store.Complete("job-" + std::to_string(k), "nonce-" + std::to_string(k));
    default:
      return store.Advance(k, k % 2 == 1 ? JobPhase::kVerify : JobPhase::kInstall);
  }
}

State stateAt(int64_t k) {
  State st;
  int64_t lastCompleted = k - k % 5;
  if (lastCompleted >= 5) {
    st.Completed.emplace();
    int64_t first =
        std::max<int64_t>(5, lastCompleted - 5 * (static_cast<int64_t>(kMaxCompletedJobs) - 1));
    for (int64_t j = first; j <= lastCompleted; j += 5) {
      st.Completed->push_back(
          {"job-" + std::to_string(j), "nonce-" + std::to_string(j), stampOf(j), {}});
    }
  }
  if (k % 5 != 0) {
    CurrentJob cur = jobSetAt(k - k % 5 + 1);
    cur.NextStep = k;
    cur.Phase = k % 2 == 1 ? JobPhase::kVerify : JobPhase::kInstall;
    cur.UpdatedAt = stampOf(k);
    st.Current = std::move(cur);
  }
  return st;
}

int64_t stepOf(const State& st) {
  if (st.Current) return st.Current->NextStep;
  if (st.Completed && !st.Completed->empty())
    return st.Completed->back().CompletedAt.UnixSeconds() - kBaseSeconds;
  return 0;
}

// The child: carries on from the state on disk until it kills itself at its
// callsBeforeKill-th file call. Touches nothing but the store and never returns,
// so no test machinery runs twice.
[[noreturn]] void writeUntilKilled(const std::string& path, long callsBeforeKill) {
  killAtCall = callsBeforeKill;
  auto clock = std::make_shared<testsupport::ManualClock>();
  Store store = Store::New(path, clock);
  auto loaded = store.Load();
  if (!loaded) _exit(2);
  for (int64_t k = stepOf(*loaded) + 1;; ++k) {
    clock->wall = stampOf(k);
    if (!applyStep(store, k)) _exit(3);
  }
}

// Kills and reaps the child on an early way out of the test.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(JobStateCrash, KilledWriterLeavesOneOfTheWrittenStates) {
  testsupport::TempDir dir;
  const std::string path = dir.file("data/state.json");
  // A load and a save take about ten file calls; a cycle of 41, prime to any
  // step's count, moves the kill through every position of every kind of step.
  constexpr long kCycle = 41;
  constexpr int kKills = 250;
  int64_t lastStep = 0;
  int roundsWithProgress = 0;
  int roundsWithout = 0;
  int leftoverTemp = 0;
  int tornTemp = 0;
  for (int round = 0; round < kKills; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) writeUntilKilled(path, round % kCycle);
    ChildGuard child{pid};
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    child.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer stopped by itself with status " << status;

    if (std::filesystem::exists(path + ".tmp")) {
      ++leftoverTemp;
      if (!model::json::Decode<State>(testsupport::ReadFile(path + ".tmp"))) ++tornTemp;
    }
    if (!std::filesystem::exists(path)) {
      ASSERT_EQ(lastStep, 0) << "round " << round << ": the state file disappeared";
      ++roundsWithout;
      continue;
    }
    const std::string bytes = testsupport::ReadFile(path);
    auto decoded = model::json::Decode<State>(bytes);
    ASSERT_TRUE(decoded) << "round " << round << ": " << decoded.error().message() << "\n" << bytes;
    const int64_t step = stepOf(*decoded);
    ASSERT_GE(step, lastStep) << "round " << round << ": the file went back to an older state";
    auto want = EncodeJsonFile(stateAt(step));
    ASSERT_TRUE(want);
    ASSERT_EQ(bytes, *want) << "round " << round << ", step " << step;
    if (step > lastStep) {
      ++roundsWithProgress;
    } else {
      ++roundsWithout;
    }
    lastStep = step;
  }
  std::cout << kKills << " kills, " << lastStep << " steps written, " << roundsWithProgress
            << " rounds with progress, " << roundsWithout << " without, " << leftoverTemp
            << " left a temporary file, " << tornTemp << " of them torn\n";
  // The kills must have landed between writes, inside them and with a torn
  // temporary file for the test to mean anything. The counts depend only on the
  // store's sequence of file calls, so they are the same on every run.
  EXPECT_GT(roundsWithProgress, 0);
  EXPECT_GT(roundsWithout, 0);
  EXPECT_GT(leftoverTemp, 0);
  EXPECT_GT(tornTemp, 0);
  EXPECT_GT(lastStep, 5 * 2) << "the history must have been written and rewritten";
}

}  // namespace
}  // namespace tessaron::storage
