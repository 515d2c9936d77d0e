// The version probe of a staged release and the comparison of two files.
#include "internal/updater/staged_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::updater {
namespace {

using namespace std::chrono_literals;
using testsupport::errorOf;
using testsupport::TempDir;

// The file is closed before the path is returned, since Linux refuses to execute a file that is
// open for writing. fopen creates it without execute permission, hence the chmod.
std::string writeFile(TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.file(name);
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

// The script's tr turns the line ends after the names into spaces, so the directory from pwd
// follows the last space directly. Anything that cat copied from standard input would land between
// them and break the final check.
TEST(ProbeVersion, RunsWithItsOwnEnvironmentAndNoInput) {
  TempDir dir;
  // Prints what it was given: the argument, the environment's names, and
  // whether anything came on standard input.
  const std::string path = writeFile(dir, "probe",
                                     "#!/bin/sh\n"
                                     "echo \"$1\"\n"
                                     "env | cut -d= -f1 | grep -v '^PWD$' | sort | tr '\\n' ' '\n"
                                     "cat\n"
                                     "pwd\n");
  ::setenv("TESSARON_PROBE_LEAK", "1", 1);
  const VersionProbe probe = probeVersion(path);
  ::unsetenv("TESSARON_PROBE_LEAK");
  // The variable is unset before this line because a failing ASSERT_TRUE leaves the test at once
  // and would pass the variable on to later tests.
  ASSERT_TRUE(probe.ran) << probe.printed;
  // The shell may add names of its own (PWD, SHLVL), never the agent's.
  EXPECT_TRUE(probe.printed.starts_with("version\nLC_ALL PATH ")) << probe.printed;
  EXPECT_EQ(probe.printed.find("TESSARON_PROBE_LEAK"), std::string::npos) << probe.printed;
  EXPECT_TRUE(probe.printed.ends_with(" " + dir.path().string())) << probe.printed;
}

TEST(ProbeVersion, BoundedInTimeAndOutput) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so there is no child process that could outlive the kill
  // and hold the output open.
  const VersionProbe slow =
      probeVersion(writeFile(dir, "slow", "#!/bin/sh\nexec sleep 30\n"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(slow.ran);
  // The limit is rounded down to whole seconds, so 300 ms reads as 0s.
  EXPECT_EQ(slow.printed, "it did not end within 0s");

  const VersionProbe chatty =
      probeVersion(writeFile(dir, "chatty", "#!/bin/sh\nyes 2.0.0 | head -c 1000000\n"));
  // The script's status is that of head, the last command of the pipeline, so it counts as a
  // success although its output far exceeds the limit.
  ASSERT_TRUE(chatty.ran);
  EXPECT_LT(chatty.printed.size(), static_cast<size_t>(kVersionProbeOutput) + 100);
  // The 75 characters are 62 up to the quotation mark, the mark itself, and 12 for two versions
  // with the escaped line end, two characters, between them.
  EXPECT_EQ(errorOf(judgeProbe("2.0.0", chatty)).substr(0, 75),
            "Tessaron update 2.0.0 refused: its executable reports version \"2.0.0\\n2.0.0");
}

TEST(JudgeProbe, ExactVersionOnly) {
  EXPECT_TRUE(judgeProbe("1.2.3", {true, "1.2.3"}));
  // "1.2.30" begins with the expected version, so a comparison of prefixes would wrongly accept
  // it.
  EXPECT_EQ(errorOf(judgeProbe("1.2.3", {true, "1.2.30"})),
            "Tessaron update 1.2.3 refused: its executable reports version \"1.2.30\"");
  EXPECT_EQ(errorOf(judgeProbe("1.2.3", {false, "it ended with signal 9"})),
            "Tessaron update 1.2.3 refused: its executable could not report its version: it "
            "ended with signal 9");
}

TEST(SameContents, BytesDecide) {
  TempDir dir;
  const std::string a = writeFile(dir, "a", std::string(200000, 'x'));
  const std::string b = writeFile(dir, "b", std::string(200000, 'x'));
  // Differs from a only in its last byte. With blocks of 65536 bytes, three cover 196608 and the
  // fourth holds the remaining 3392, so the difference is found only if the loop goes on to the
  // end.
  const std::string c = writeFile(dir, "c", std::string(199999, 'x') + "y");
  const std::string d = writeFile(dir, "d", std::string(100, 'x'));
  EXPECT_EQ(sameContents(a, b), true);
  EXPECT_EQ(sameContents(a, a), true);
  EXPECT_EQ(sameContents(a, c), false);
  // Decided by the sizes alone, 200000 against 100.
  EXPECT_EQ(sameContents(a, d), false);
  EXPECT_EQ(errorOf(sameContents(a, dir.file("none"))),
            "open " + dir.file("none") + ": No such file or directory");
}

}  // namespace
}  // namespace tessaron::updater
