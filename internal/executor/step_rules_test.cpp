/*
 * Runs ValidateStep over a table of steps and compares the message of each refusal. Several rows
 * break more than one rule at once, which pins the order of the checks as well as their wording.
 */
#include "internal/executor/step_rules.h"

#include <gtest/gtest.h>

namespace tessaron::executor {
namespace {

// The defaults, no time limit and no variables, satisfy their rules, so a row spells out just what
// it is about.
model::Step step(std::string id, std::string shell, std::string script, int64_t timeout = 0,
                 model::StringMap environment = {}) {
  model::Step s;
  s.ID = std::move(id);
  s.Shell = std::move(shell);
  s.Script = std::move(script);
  s.TimeoutSeconds = timeout;
  s.Environment = std::move(environment);
  return s;
}

// The row without an id also has a refused shell, a blank script and a limit of 99999 s, yet the
// id alone is reported. The bound is inclusive: 21600 s is exactly 6 h and passes, 21601 s does
// not.
TEST(ValidateStep, TheFirstBrokenRuleInOrder) {
  struct Case {
    const char* name;
    model::Step step;
    const char* want;  // empty: valid
  } cases[] = {
      {"valid sh", step("s", "sh", "true"), ""},
      {"valid bash, any case, the longest limit", step("s", "BaSh", "true", 21600), ""},
      {"no limit given", step("s", "sh", "true", -5), ""},
      {"no id before anything else", step("", "zsh", " ", 99999), "step id is required"},
      {"blank script", step("s", "zsh", " \n\t"), "step script is empty"},
      {"shell", step("s", "Zsh", "true", 99999), R"(shell "zsh" is not allowed on linux)"},
      {"empty shell", step("s", "", "true"), R"(shell "" is not allowed on linux)"},
      {"limit over 6 h", step("s", "sh", "true", 21601), "step timeout exceeds 6h0m0s"},
      {"a 30000 s limit", step("s", "sh", "true", 30000, {{"A=B", ""}}),
       "step timeout exceeds 6h0m0s"},
      {"name with =", step("s", "sh", "true", 0, {{"GOOD", "1"}, {"A=B", "v"}}),
       R"(invalid environment variable name "A=B")"},
      {"name =", step("s", "sh", "true", 0, {{"=", "v"}}),
       R"(invalid environment variable name "=")"},
      {"line feed", step("s", "sh", "true", 0, {{"LINE\nFEED", ""}}),
       R"(invalid environment variable name "LINE\nFEED")"},
      {"carriage return", step("s", "sh", "true", 0, {{"CR\rX", ""}}),
       R"(invalid environment variable name "CR\rX")"},
      {"NUL", step("s", "sh", "true", 0, {{std::string("NUL\0X", 5), ""}}),
       R"(invalid environment variable name "NUL\x00X")"},
      // Of several bad names, the first in the map's order.
      {"first bad name", step("s", "sh", "true", 0, {{"B=2", ""}, {"A=1", ""}}),
       R"(invalid environment variable name "A=1")"},
  };
  for (const Case& c : cases) {
    auto shell = ValidateStep(c.step);
    if (std::string(c.want).empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not read
      // from a result that holds a shell. A failed ASSERT leaves the whole test, and the rows
      // after it do not run.
      ASSERT_TRUE(shell.has_value()) << c.name << ": " << shell.error().message();
      // Checks that the path is absolute, not which interpreter was picked.
      EXPECT_EQ(shell->program.front(), '/') << c.name;
    } else {
      ASSERT_FALSE(shell.has_value()) << c.name;
      EXPECT_EQ(shell.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessaron::executor
