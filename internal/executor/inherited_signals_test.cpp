// A service manager or wrapper may start the agent with SIGCHLD ignored. These
// tests start this test binary again in just that way and run a step in it,
// with and without the start-up reset.
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/executor/runner.h"
#include "internal/platform/signals.h"
#include "tests/support/emulator.h"

extern char** environ;

namespace tessaron::executor {
namespace {

// Set only in the environment of the wrapped run; "reset" makes it call
// platform::ResetInheritedSignals() first, "inherited" keeps what it was given.
constexpr char kWrappedMode[] = "TESSARON_TEST_SIGCHLD_WRAPPED";

// The half that runs under the wrapper; skipped in an ordinary run.
TEST(InheritedSignalsTest, WrappedRun) {
  const char* mode = std::getenv(kWrappedMode);
  if (mode == nullptr) GTEST_SKIP() << "runs only when started by the test below";
  struct sigaction inherited {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &inherited), 0);
  ASSERT_EQ(inherited.sa_handler, SIG_IGN) << "the wrapper did not pass on an ignored SIGCHLD";

  const bool reset = std::string_view(mode) == "reset";
  if (reset) {
    auto st = platform::ResetInheritedSignals();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  model::Step step;
  step.ID = "s1";
  step.Shell = "sh";
  step.Script = "exit 3";
  auto [result, st] = Runner().Run(base::Context::Background(), step);
  // Ignored, the kernel reaps the interpreter itself and its status is lost.
  const int want = reset ? 3 : -1;
  EXPECT_EQ(result.Ended, reset ? Ending::kExited : Ending::kSignalled);  // as if killed
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "step s1 failed with exit code " + std::to_string(want));
}

// Runs WrappedRun in this test binary, started as a wrapper would start the
// agent: SIGCHLD ignored, then exec (of the emulator, under one: emulator.h).
// Returns its wait status and its output.
std::pair<int, std::string> runWrapped(const char* mode) {
  std::string filter = "--gtest_filter=InheritedSignalsTest.WrappedRun";
  std::string flag = std::string(kWrappedMode) + "=" + mode;
  std::string name = "executor_test";
  std::string program = "/proc/self/exe";
  std::string self;
  std::vector<char*> argv = {name.data(), filter.data(), nullptr};
  if (std::string emulator = testsupport::Emulator(); !emulator.empty()) {
    self = std::filesystem::read_symlink("/proc/self/exe").string();
    program = std::move(emulator);
    argv = {program.data(), self.data(), filter.data(), nullptr};
  }
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(flag.data());
  envp.push_back(nullptr);
  auto pipe = base::MakePipe();
  if (!pipe) {
    ADD_FAILURE() << pipe.error().message();
    return {-1, ""};
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGCHLD, &ignore, nullptr) != 0 || ::dup2(pipe->write.get(), 1) < 0 ||
        ::dup2(pipe->write.get(), 2) < 0) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pipe->write.Reset();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) != 0;) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, out};
}

TEST(InheritedSignalsTest, StepExitStatusSurvivesAWrapperThatIgnoresSigchld) {
  for (const char* mode : {"reset", "inherited"}) {
    SCOPED_TRACE(mode);
    auto [status, out] = runWrapped(mode);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Neither skipped nor filtered away: the wrapped half really ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tessaron::executor
