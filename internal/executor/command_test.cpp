#include "internal/executor/command.h"

#include <gtest/gtest.h>

namespace tessaron::executor {
namespace {

using namespace std::chrono_literals;

TEST(CommandTest, InterpreterByAbsolutePathWithTheScriptUnchanged) {
  struct Case {
    std::string shell;
    std::string program;
    std::vector<std::string> flags;
  } cases[] = {
      {"sh", "/bin/sh", {"-eu", "-c"}},
      {"Sh", "/bin/sh", {"-eu", "-c"}},
      {"bash", "/bin/bash", {"-euo", "pipefail", "-c"}},
      {"BASH", "/bin/bash", {"-euo", "pipefail", "-c"}},
  };
  const std::string script = "  echo 'a b'\n\texit 0  \n";
  for (const auto& c : cases) {
    model::Step step;
    step.Shell = c.shell;
    step.Script = script;
    auto command = commandForStep(base::Context::Background(), step);
    ASSERT_TRUE(command.has_value()) << c.shell;
    EXPECT_EQ(command->program, c.program);
    auto want = c.flags;
    want.push_back(script);
    EXPECT_EQ(command->args, want);
  }
}

TEST(CommandTest, OtherShellsAreRefusedAsTheRunnerRefusesThem) {
  model::Step step;
  step.Shell = "Zsh";
  step.Script = "true";
  auto command = commandForStep(base::Context::Background(), step);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().message(), R"(shell "zsh" is not allowed on linux)");
}

TEST(CommandTest, TimeLimitDefaultsToThirtyMinutes) {
  struct Case {
    int64_t seconds;
    std::chrono::seconds want;
  } cases[] = {{0, 30min}, {-5, 30min}, {1, 1s}, {90, 90s}, {21600, 6h}, {21601, 21601s}};
  for (const auto& c : cases) {
    model::Step step;
    step.TimeoutSeconds = c.seconds;
    EXPECT_EQ(stepTimeLimit(step), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace tessaron::executor
