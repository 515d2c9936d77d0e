#include "internal/executor/runner.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <csignal>

#include <gtest/gtest.h>

#include "internal/executor/command.h"
#include "tests/support/emulator.h"
#include "tests/support/temp_dir.h"

namespace tessaron::executor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

model::Step makeStep(std::string script, std::string shell = "sh") {
  model::Step step;
  step.ID = "s1";
  step.Shell = std::move(shell);
  step.Script = std::move(script);
  return step;
}

std::string errorText(const base::Status& st) { return st ? "" : st.error().message(); }

base::Context cancellable() {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  EXPECT_TRUE(ctx.has_value());
  return *ctx;
}

TEST(RunnerTest, RefusalsComeInOrderAndStartNothing) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("ran");
  const std::string touch = "touch '" + marker + "'";
  struct Case {
    const char* name;
    model::Step step;
    std::string error;
  } cases[] = {
      {"empty id before everything",
       {"", 0, "", "zsh", "  \n", {{"A=B", ""}}, "", 99999, false, false},
       "step id is required"},
      {"blank script before the shell",
       {"s1", 0, "", "zsh", " \t\r\n", {}, "", 0, false, false},
       "step script is empty"},
      {"Unicode blanks",
       {"s1", 0, "", "sh", "\u00a0\u3000\u2028", {}, "", 0, false, false},
       "step script is empty"},
      {"shell",
       {"s1", 0, "", "zsh", touch, {}, "", 0, false, false},
       R"(shell "zsh" is not allowed on linux)"},
      {"lower-cased shell",
       {"s1", 0, "", "PowerShell", touch, {}, "", 0, false, false},
       R"(shell "powershell" is not allowed on linux)"},
      {"time limit before environment",
       {"s1", 0, "", "sh", touch, {{"A=B", ""}}, "", 21601, false, false},
       "step timeout exceeds 6h0m0s"},
      {"environment name",
       {"s1", 0, "", "bash", touch, {{"OK", "1"}, {"BAD\nNAME", "x"}}, "", 0, false, false},
       R"(invalid environment variable name "BAD\nNAME")"},
  };
  Runner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [result, st] = runner.Run(base::Context::Background(), c.step);
    EXPECT_EQ(errorText(st), c.error);
    EXPECT_EQ(result.Output, "");
    EXPECT_EQ(result.Duration, 0ns);
    EXPECT_EQ(result.Ended, Ending::kRefused);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(RunnerTest, ExitStatusesSignalsAndShellOptions) {
  struct Case {
    const char* shell;
    const char* script;
    int code;  // as the message gives it
    Ending ended;
    int resultCode;
  } cases[] = {
      {"sh", "exit 0", 0, Ending::kExited, 0},
      {"sh", "exit 3", 3, Ending::kExited, 3},
      {"sh", "exit 255", 255, Ending::kExited, 255},
      {"sh", "kill -KILL $$", -1, Ending::kSignalled, SIGKILL},
      {"bash", "kill -TERM $$", -1, Ending::kSignalled, SIGTERM},
      {"sh", "false; exit 0", 1, Ending::kExited, 1},                            // -e
      {"sh", "echo \"$TESSARON_SURELY_UNSET\"; exit 0", 2, Ending::kExited, 2},  // -u
      {"bash", "false | true; exit 0", 1, Ending::kExited, 1},                   // pipefail
      {"sh", "false | true", 0, Ending::kExited, 0},  // no pipefail in sh
  };
  Runner runner;
  for (const auto& c : cases) {
    auto step = makeStep(c.script, c.shell);
    auto [result, st] = runner.Run(base::Context::Background(), step);
    EXPECT_EQ(result.Ended, c.ended) << c.script;
    EXPECT_EQ(result.Code, c.resultCode) << c.script;
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value()) << c.script << ": " << errorText(st);
    } else {
      EXPECT_EQ(errorText(st), "step s1 failed with exit code " + std::to_string(c.code))
          << c.script;
    }
    EXPECT_GT(result.Duration, 0ns);
  }
}

TEST(RunnerTest, ShellNamesPickTheirInterpreter) {
  struct Case {
    const char* shell;
    const char* want;
  } cases[] = {{"sh", "/bin/sh"}, {"Sh", "/bin/sh"}, {"bash", "/bin/bash"}, {"BASH", "/bin/bash"}};
  Runner runner;
  for (const auto& c : cases) {
    auto [result, st] =
        runner.Run(base::Context::Background(), makeStep("printf %s \"$0\"", c.shell));
    EXPECT_TRUE(st.has_value()) << errorText(st);
    EXPECT_EQ(result.Output, c.want) << c.shell;
  }
}

TEST(RunnerTest, OutputAndErrorInterleaveAndInputIsEmpty) {
  Runner runner;
  auto [result, st] =
      runner.Run(base::Context::Background(),
                 makeStep("echo out; echo err >&2; cat; echo out2 >&2; printf end"));
  EXPECT_TRUE(st.has_value()) << errorText(st);
  EXPECT_EQ(result.Output, "out\nerr\nout2\nend");
  EXPECT_TRUE(result.ExitedWith(0));
}

TEST(RunnerTest, OutputIsCutAtOneMebibyteWithANote) {
  struct Case {
    long bytes;
    std::string want;
  } cases[] = {
      {2 * 1048576, std::string(1048576, 'a') + "\n[output truncated after 1048576 bytes]"},
      {1048576, std::string(1048576, 'a')},
      {1048577, std::string(1048576, 'a') + "\n[output truncated after 1048576 bytes]"},
  };
  Runner runner;
  for (const auto& c : cases) {
    auto step = makeStep("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a");
    auto [result, st] = runner.Run(base::Context::Background(), step);
    EXPECT_TRUE(st.has_value()) << errorText(st);
    EXPECT_EQ(result.Output.size(), c.want.size()) << c.bytes;
    EXPECT_TRUE(result.Output == c.want) << c.bytes;
  }
}

TEST(RunnerTest, LargeOutputKeepsEveryByteInOrder) {
  // Distinct lines, so that a lost, repeated or reordered chunk shows.
  std::string lines;
  for (int i = 1; i <= 300000; ++i) lines += std::to_string(i) + "\n";
  struct Case {
    int count;
    std::string want;
  } cases[] = {
      {150000, lines.substr(0, lines.find("\n150001\n") + 1)},
      {300000, lines.substr(0, 1048576) + "\n[output truncated after 1048576 bytes]"},
  };
  Runner runner;
  for (const auto& c : cases) {
    auto [result, st] =
        runner.Run(base::Context::Background(), makeStep("seq 1 " + std::to_string(c.count)));
    EXPECT_TRUE(st.has_value()) << errorText(st);
    EXPECT_EQ(result.Output.size(), c.want.size()) << c.count;
    EXPECT_TRUE(result.Output == c.want) << c.count;
  }
}

TEST(RunnerTest, StepVariablesJoinAndReplaceTheInheritedEnvironment) {
  ::setenv("TESSARON_RUNNER_KEPT", "kept value", 1);
  ::setenv("TESSARON_RUNNER_REPLACED", "old", 1);
  auto step = makeStep(
      "printf '%s|%s|%s|%s|' \"$PATH\" \"$TESSARON_RUNNER_KEPT\" \"$TESSARON_RUNNER_REPLACED\" "
      "\"$WITH_EQ\"; "
      // The environment exactly as the interpreter received it, one name per line.
      "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(PATH|TESSARON_RUNNER_[A-Z]+|WITH_EQ)='");
  step.Environment = {{"PATH", "/tessaron/none:/usr/bin:/bin"},
                      {"TESSARON_RUNNER_REPLACED", "new"},
                      {"WITH_EQ", "a=b=c"}};
  Runner runner;
  auto [result, st] = runner.Run(base::Context::Background(), step);
  ::unsetenv("TESSARON_RUNNER_KEPT");
  ::unsetenv("TESSARON_RUNNER_REPLACED");
  EXPECT_TRUE(st.has_value()) << errorText(st) << result.Output;
  // Each name once, the replaced ones where their last value stood.
  EXPECT_EQ(result.Output,
            "/tessaron/none:/usr/bin:/bin|kept value|new|a=b=c|"
            "TESSARON_RUNNER_KEPT=kept value\n"
            "PATH=/tessaron/none:/usr/bin:/bin\n"
            "TESSARON_RUNNER_REPLACED=new\n"
            "WITH_EQ=a=b=c\n");
}

TEST(RunnerTest, StartFailuresGiveMinusOne) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("ran");
  struct Case {
    const char* name;
    std::string workingDir;
    model::StringMap env;
  } cases[] = {
      {"missing working directory", dir.file("no/such/dir"), {}},
      {"NUL in a value", "", {{"X", std::string("a\0b", 3)}}},
  };
  Runner runner;
  for (const auto& c : cases) {
    // The child's failed chdir is told only natively (emulator.h).
    if (!c.workingDir.empty() && !testsupport::Emulator().empty()) continue;
    auto step = makeStep("touch '" + marker + "'");
    step.WorkingDir = c.workingDir;
    step.Environment = c.env;
    auto [result, st] = runner.Run(base::Context::Background(), step);
    EXPECT_EQ(result.Ended, Ending::kCouldNotStart) << c.name;
    EXPECT_EQ(errorText(st), "step s1 failed with exit code -1") << c.name;
    EXPECT_EQ(result.Output, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}

TEST(RunnerTest, RunsInTheWorkingDirectory) {
  testsupport::TempDir dir;
  auto step = makeStep("pwd -P");
  step.WorkingDir = dir.path().string();
  Runner runner;
  auto [result, st] = runner.Run(base::Context::Background(), step);
  EXPECT_TRUE(st.has_value()) << errorText(st);
  EXPECT_EQ(result.Output, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Ends a background process that a step left behind, given the first line of
// the step's output (its process id, printed by the script), after making sure
// that the id still names a sleep. Returns whether it was still running.
bool killLeftBehind(const std::string& output) {
  pid_t pid = static_cast<pid_t>(std::atol(output.substr(0, output.find('\n')).c_str()));
  if (pid <= 1) return false;
  std::string comm = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (comm != "sleep\n") return false;
  return ::kill(pid, SIGKILL) == 0;
}

TEST(RunnerTest, TimeLimitKillsTheInterpreterAndBoundsTheWaitForHoldersOfTheOutput) {
  struct Case {
    const char* name;
    const char* script;
    // The script prints the id of a background sleep first, which holds the
    // output for 30 s and is still running when Run returns.
    bool leavesSleep;
    std::string output;  // after that line
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"sleeps past the limit", "echo started; exec sleep 30", false, "started\n", 900ms},
      // The interpreter is killed at 1 s; its background job keeps the output
      // open, and Run waits for it 1 s more.
      {"background job holds the output", "sleep 30 & echo $!; echo x; exec sleep 30", true, "x\n",
       1900ms},
      // Status 0 at once, but the output is held past the limit: the limit
      // still ends the wait.
      {"exits at once, output held past the limit", "sleep 30 & echo $!; echo x", true, "x\n",
       1900ms},
      // A background job that writes and closes the output within that second
      // is waited for, and what it wrote is kept.
      {"background job finishes just after the limit",
       "(sleep 1.3; echo late) & echo early; exec sleep 30", false, "early\nlate\n", 1200ms},
  };
  Runner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = makeStep(c.script);
    step.TimeoutSeconds = 1;
    auto start = Clock::now();
    auto [result, st] = runner.Run(base::Context::Background(), step);
    auto elapsed = Clock::now() - start;
    std::string output = result.Output;
    if (c.leavesSleep) {
      // Before anything can fail: the background job must not outlive the
      // test. It was left running: the agent signals only the interpreter.
      EXPECT_TRUE(killLeftBehind(output)) << "not left running: " << output;
      output = output.substr(output.find('\n') + 1);
    }
    EXPECT_EQ(errorText(st), "step s1 timed out after 1s");
    EXPECT_EQ(result.Ended, Ending::kTimedOut);
    EXPECT_EQ(output, c.output);
    EXPECT_GE(elapsed, c.atLeast);
    // The limit, the second after it, and room for a slow machine.
    EXPECT_LT(elapsed, 4s);
    EXPECT_GE(result.Duration, c.atLeast);
  }
}

TEST(RunnerTest, OutputOfBackgroundJobsWithinTheLimitIsCollected) {
  auto start = Clock::now();
  auto [result, st] =
      Runner().Run(base::Context::Background(), makeStep("(sleep 2; echo late) & echo early"));
  EXPECT_TRUE(st.has_value()) << errorText(st);
  EXPECT_TRUE(result.ExitedWith(0));
  EXPECT_EQ(result.Output, "early\nlate\n");
  EXPECT_GE(Clock::now() - start, 1900ms);
}

TEST(RunnerTest, CancellingTheCallersContextKillsTheStepPromptly) {
  const std::string note = "\n[output truncated after 1048576 bytes]";
  struct Case {
    std::string script;
    std::string wantOutput;
  } cases[] = {
      {"echo started; exec sleep 60", "started\n"},
      // Writes without end, as fast as the pipe takes it: the drain that keeps
      // up with it still looks at the context.
      {"exec cat /dev/zero", std::string(1048576, '\0') + note},
  };
  Runner runner;
  for (const Case& c : cases) {
    base::Context ctx = cancellable();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto [result, st] = runner.Run(ctx, makeStep(c.script));
    auto elapsed = Clock::now() - start;
    canceller.join();
    EXPECT_EQ(result.Ended, Ending::kInterrupted) << c.script;
    EXPECT_EQ(errorText(st), "step s1 interrupted: the agent is stopping") << c.script;
    EXPECT_TRUE(result.Output == c.wantOutput)
        << c.script << ": " << result.Output.size() << " bytes";
    EXPECT_GE(elapsed, 250ms) << c.script;
    EXPECT_LT(elapsed, 5s) << c.script;
  }
}

TEST(RunnerTest, CancellingTheCallersContextStopsWaitingForBackgroundHoldersOfTheOutput) {
  struct Case {
    const char* name;
    const char* script;
    int64_t timeoutSeconds;
    std::chrono::milliseconds cancelAfter;
    std::string error;
    Ending ended;
  } cases[] = {
      // The interpreter ends at once with status 0; its background job keeps
      // the output open for 30 s.
      {"interpreter already exited", "sleep 30 & echo $!; echo x", 0, 300ms,
       "step s1 interrupted: the agent is stopping", Ending::kInterrupted},
      {"interpreter killed", "sleep 30 & echo $!; echo x; exec sleep 60", 0, 300ms,
       "step s1 interrupted: the agent is stopping", Ending::kInterrupted},
      // The time limit came first and Run was waiting for the background job:
      // the cancel's shorter grace ends that wait, and the step stays timed out.
      {"waiting after the time limit", "sleep 30 & echo $!; echo x; exec sleep 60", 1, 1200ms,
       "step s1 timed out after 1s", Ending::kTimedOut},
  };
  Runner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = makeStep(c.script);
    step.TimeoutSeconds = c.timeoutSeconds;
    base::Context ctx = cancellable();
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(c.cancelAfter);
      cancelledAt = Clock::now();
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto [result, st] = runner.Run(ctx, step);
    auto returned = Clock::now();
    canceller.join();
    // Before anything can fail: the background job must not outlive the test.
    EXPECT_TRUE(killLeftBehind(result.Output)) << "not left running: " << result.Output;

    EXPECT_EQ(result.Ended, c.ended);
    EXPECT_EQ(errorText(st), c.error);
    // What was read before the cancel is kept.
    const std::string pidLine = result.Output.substr(0, result.Output.find('\n') + 1);
    EXPECT_EQ(result.Output, pidLine + "x\n");
    EXPECT_GE(returned - start, c.cancelAfter);
    EXPECT_LT(returned - cancelledAt, 2s);
  }
}

// The runner reports a given-up wait by its exit code; the error beneath says
// which context's end gave it up.
TEST(RunCommandTest, AGivenUpWaitSaysWhichContextEnded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> cancelAfter;
    std::string error;
  } cases[] = {
      {"the command's time limit", 300ms, std::nullopt,
       "stop waiting for the step's output: context deadline exceeded"},
      {"the caller's cancel", 30s, 200ms, "stop waiting for the step's output: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context caller = cancellable();
    auto commandCtx = base::Context::WithTimeout(caller, c.limit);
    ASSERT_TRUE(commandCtx.has_value());
    Command command{*commandCtx, "/bin/sh", {"-c", "sleep 30 & echo $!"}, "", std::nullopt};
    std::thread canceller([&] {
      if (!c.cancelAfter) return;
      std::this_thread::sleep_for(*c.cancelAfter);
      caller.Cancel();
    });
    limitedBuffer out;
    auto status = runCommand(command, caller, out);
    canceller.join();
    std::string output = out.takeString();
    EXPECT_TRUE(killLeftBehind(output)) << "not left running: " << output;
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST(RunnerTest, AnEndedContextStartsNothing) {
  testsupport::TempDir dir;
  base::Context ctx = cancellable();
  ctx.Cancel();
  Runner runner;
  auto [result, st] = runner.Run(ctx, makeStep("touch '" + dir.file("ran") + "'"));
  EXPECT_EQ(result.Ended, Ending::kInterrupted);
  EXPECT_EQ(errorText(st), "step s1 interrupted: the agent is stopping");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RunnerTest, NoDescriptorOrChildIsLeftOnAnyPath) {
  base::Context ctx = cancellable();
  int before = openDescriptors();
  Runner runner;
  std::vector<model::Step> steps = {makeStep("echo ok"), makeStep("exit 7"),
                                    makeStep("kill -KILL $$"),
                                    makeStep("head -c 3000000 /dev/zero")};
  auto missingDir = makeStep("true");
  missingDir.WorkingDir = "/nonexistent/tessaron";
  steps.push_back(missingDir);
  auto timeout = makeStep("exec sleep 5");
  timeout.TimeoutSeconds = 1;
  steps.push_back(timeout);
  // The wait for the output is given up after the limit.
  auto heldOutput = makeStep("sleep 30 & echo $!");
  heldOutput.TimeoutSeconds = 1;
  steps.push_back(heldOutput);
  for (const auto& step : steps) {
    auto [result, st] = runner.Run(ctx, step);
    if (step.Script == heldOutput.Script) {
      EXPECT_TRUE(killLeftBehind(result.Output));
    }
  }
  ctx.Cancel();
  auto [result, st] = runner.Run(ctx, makeStep("true"));
  EXPECT_EQ(result.Ended, Ending::kInterrupted);

  EXPECT_EQ(openDescriptors(), before);
  // Every child has been reaped: there is nothing left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunnerTest, ConcurrentRunsKeepTheirOutputApart) {
  Runner runner;
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto step = makeStep("printf %s " + std::to_string(i) + "; sleep 0.2; printf %s " +
                           std::to_string(i));
      outputs[static_cast<size_t>(i)] = runner.Run(base::Context::Background(), step).first.Output;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(outputs[static_cast<size_t>(i)], std::to_string(i) + std::to_string(i));
}

}  // namespace
}  // namespace tessaron::executor
