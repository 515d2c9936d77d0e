// Staging and swapping a verified artifact, on real files in temporary
// directories; the "executable" is a file written by the test.
#include "internal/updater/updater.h"
#include "internal/control/signing_string.h"
#include "internal/updater/updater_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "tests/support/signing_keys.h"
#include "tests/support/temp_dir.h"

namespace tessaron::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::errorOf;
using testsupport::ReadFile;
using testsupport::signingMaterial;
using testsupport::TempDir;

// Each prints its version, as a release does when run with "version".
constexpr std::string_view kOld = "#!/bin/sh\necho 1.0.0\n";
constexpr std::string_view kNew = "#!/bin/sh\necho 2.0.0\n";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using control::sha256Hex;

// An executable in its own folder and a data directory whose staging
// directory exists, as the update check leaves it before the download.
class StageAndApply : public ::testing::Test {
 protected:
  void SetUp() override { prepare(dir_.file("bin")); }

  void prepare(const std::string& binDir) {
    fs::create_directories(binDir);
    target_ = binDir + "/tessaron";
    writeTarget(kOld, 06751);
    data_ = dir_.file("data");
    ASSERT_TRUE(base::MakeDirectories(data_ + "/updates", 0700));
  }

  void writeTarget(std::string_view bytes, mode_t mode) {
    std::FILE* f = std::fopen(target_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(::chmod(target_.c_str(), mode), 0);
  }

  // The artifact as the download leaves it: a false start (the body of a
  // redirect), then the real bytes in pieces.
  ArtifactFile artifact(std::string_view bytes,
                        StagingFile kind = StagingFile::kUnnamedWherePossible) {
    auto file = ArtifactFile::New(data_ + "/updates", kind);
    EXPECT_TRUE(file.has_value()) << file.error().message();
    EXPECT_TRUE(file->Write("<html>moved</html>"));
    EXPECT_TRUE(file->Restart());
    EXPECT_TRUE(file->Write(bytes.substr(0, 5)));
    EXPECT_TRUE(file->Write(bytes.substr(5)));
    return std::move(*file);
  }

  base::Status run(std::string_view bytes, std::string_view digest, std::string_view signature,
                   StagingFile kind = StagingFile::kUnnamedWherePossible,
                   std::string_view version = "2.0.0") {
    return VerifyStageAndApply(artifact(bytes, kind), digest, signature, version, verifier_, data_,
                               target_);
  }

  // The executable swapped in, the old one kept as ".previous", nothing else
  // beside them and nothing left in the staging directory.
  void expectSwapped() {
    EXPECT_EQ(ReadFile(target_), kNew);
    EXPECT_EQ(modeOf(target_), 06751u);
    EXPECT_EQ(ReadFile(target_ + ".previous"), kOld);
    EXPECT_EQ(namesIn(fs::path(target_).parent_path()),
              (std::vector<std::string>{"tessaron", "tessaron.previous"}));
    EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});
  }

  // The executable and its folder as they were before the attempt, and nothing
  // named in the staging directory.
  void expectUntouched() {
    EXPECT_EQ(ReadFile(target_), kOld);
    EXPECT_EQ(modeOf(target_), 06751u);
    EXPECT_FALSE(fs::exists(target_ + ".previous"));
    EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});
  }

  TempDir dir_;
  std::string target_;
  std::string data_;
  const signing::Verifier verifier_ = testsupport::mustLoad(signingMaterial().pkixPem);
  const std::string signature_ = base::Base64Encode(signingMaterial().sign(kNew, 32));
};

TEST_F(StageAndApply, SwapsInTheNewExecutableAndKeepsTheOldAsPrevious) {
  // A rollback copy of an earlier update is replaced.
  std::FILE* f = std::fopen((target_ + ".previous").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("older still", f);
  std::fclose(f);

  std::string digest = sha256Hex(kNew);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const base::Status result = run(kNew, " " + digest + "\n", signature_);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrRestartingForUpdate())) << result.error().message();
  EXPECT_EQ(result.error().message(), "Tessaron is restarting to apply a verified update");
  EXPECT_TRUE(base::Error::Wrap("update check", result.error()).Is(ErrRestartingForUpdate()));
  EXPECT_FALSE(base::Error("Tessaron is restarting to apply a verified update")
                   .Is(ErrRestartingForUpdate()));

  EXPECT_EQ(ReadFile(target_), kNew);
  EXPECT_EQ(modeOf(target_), 06751u);
  EXPECT_EQ(ReadFile(target_ + ".previous"), kOld);
  EXPECT_EQ(modeOf(target_ + ".previous"), 06751u);
  EXPECT_EQ(namesIn(dir_.file("bin")), (std::vector<std::string>{"tessaron", "tessaron.previous"}));
  EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});
}

TEST_F(StageAndApply, RefusedArtifactsNameNothing) {
  const std::string otherSignature = base::Base64Encode(signingMaterial().sign("other", 32));
  struct Case {
    std::string name;
    std::string digest;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"digest of other bytes", sha256Hex(kOld), signature_,
       "update SHA-256 mismatch: expected " + sha256Hex(kOld) + ", got " + sha256Hex(kNew)},
      {"expected text shown as given", " 00FF\n", signature_,
       "update SHA-256 mismatch: expected  00FF\n, got " + sha256Hex(kNew)},
      {"digest with a letter more", sha256Hex(kNew) + "0", signature_,
       "update SHA-256 mismatch: expected " + sha256Hex(kNew) + "0, got " + sha256Hex(kNew)},
      {"signature of other bytes", sha256Hex(kNew), otherSignature,
       "artifact signature is invalid"},
      {"signature not base64", sha256Hex(kNew), "%%%",
       "decode detached signature: invalid base64 character at offset 0"},
  };
  for (const StagingFile kind : {StagingFile::kUnnamedWherePossible, StagingFile::kNamed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (kind == StagingFile::kNamed ? " (named staging file)" : ""));
      EXPECT_EQ(errorOf(run(kNew, c.digest, c.signature, kind)), c.error);
      expectUntouched();
    }
  }
}

// A signed artifact that is not the release it claims to be is refused after
// staging and before the swap: the staged file goes, the executable and its
// rollback copy stay as they were.
TEST_F(StageAndApply, RefusesWhatCannotBeTheReleaseBeforeTheSwap) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the refusal begins with this
  };
  const std::string head = "Tessaron update 2.0.0 refused: ";
  const std::vector<Case> cases = {
      {"another version inside", "#!/bin/sh\necho 1.5.0\n",
       head + "its executable reports version \"1.5.0\""},
      {"the version among other words", "#!/bin/sh\necho tessaron 2.0.0\n",
       head + "its executable reports version \"tessaron 2.0.0\""},
      {"prints nothing", "#!/bin/sh\nexit 0\n", head + "its executable reports version (nothing)"},
      {"a text file", "import os\nprint('2.0.0')\n",
       head + "its executable could not report its version: start "},
      {"fails", "#!/bin/sh\necho 2.0.0\necho broken >&2\nexit 3\n",
       head + "its executable could not report its version: it ended with exit status 3: "
              "\"2.0.0\\nbroken\""},
      {"killed by a signal", "#!/bin/sh\nkill -9 $$\n",
       head + "its executable could not report its version: it ended with signal 9"},
      {"the running executable itself", std::string(kOld), head + "it is the running executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::fopen((target_ + ".previous").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("the release before", f);
    std::fclose(f);
    const std::string signature = base::Base64Encode(signingMaterial().sign(c.bytes, 32));
    const base::Status result = run(c.bytes, sha256Hex(c.bytes), signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrUpdateRefused()));
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_EQ(ReadFile(target_), kOld);
    EXPECT_EQ(modeOf(target_), 06751u);
    EXPECT_EQ(ReadFile(target_ + ".previous"), "the release before");
    EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});
  }
  // Failures of the download's checks are not refusals of the release.
  const base::Status mismatch = run(kNew, sha256Hex(kOld), signature_);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_FALSE(mismatch.error().Is(ErrUpdateRefused()));
}

TEST_F(StageAndApply, MissingTargetRemovesTheStagedFile) {
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  EXPECT_EQ(errorOf(run(kNew, sha256Hex(kNew), signature_)),
            "open " + target_ + ": No such file or directory");
  EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});
  EXPECT_EQ(namesIn(dir_.file("bin")), std::vector<std::string>{});
}

// Where the data directory and the executable lie on different file systems,
// the staged file cannot be renamed over the executable; a copy beside it can.
TEST_F(StageAndApply, ExecutableOnAnotherFileSystem) {
  struct stat shm {
  }, data{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(data_.c_str(), &data) != 0 ||
      shm.st_dev == data.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm on another file system than " << data_;
  }
  char pattern[] = "/dev/shm/updater-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string other = pattern;
  target_ = other + "/tessaron";
  writeTarget(kOld, 06751);

  const base::Status result = run(kNew, sha256Hex(kNew), signature_);
  EXPECT_TRUE(!result && result.error().Is(ErrRestartingForUpdate())) << errorOf(result);
  expectSwapped();
  fs::remove_all(other);
}

// A file system without unnamed files: the download goes to a named file in
// the staging directory, which is gone after the swap and after any failure.
TEST_F(StageAndApply, NamedStagingFile) {
  {
    auto file = ArtifactFile::New(data_ + "/updates", StagingFile::kNamed);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->Write("partial body"));
    const std::vector<std::string> names = namesIn(data_ + "/updates");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("tessaron-") && names[0].ends_with(".partial")) << names[0];
    EXPECT_EQ(modeOf(data_ + "/updates/" + names[0]), 0700u);
    EXPECT_EQ(ReadFile(data_ + "/updates/" + names[0]), "partial body");
    // Moving the file on hands its name over without removing it.
    ArtifactFile moved = std::move(*file);
    EXPECT_EQ(namesIn(data_ + "/updates"), names);
  }  // a failed download drops the file
  EXPECT_EQ(namesIn(data_ + "/updates"), std::vector<std::string>{});

  // What a download cut short by a crash left is removed by the next one;
  // other files of the staging directory stay.
  for (const char* name : {"tessaron-1.partial", "tessaron-2.partial", "keep.partial"}) {
    std::ofstream(data_ + "/updates/" + name) << "left over";
  }
  {
    auto file = ArtifactFile::New(data_ + "/updates", StagingFile::kNamed);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const std::vector<std::string> names = namesIn(data_ + "/updates");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "keep.partial");
    EXPECT_NE(names[1], "tessaron-1.partial");
    EXPECT_NE(names[1], "tessaron-2.partial");
  }
  fs::remove(data_ + "/updates/keep.partial");

  const base::Status result = run(kNew, sha256Hex(kNew), signature_, StagingFile::kNamed);
  EXPECT_TRUE(!result && result.error().Is(ErrRestartingForUpdate())) << errorOf(result);
  expectSwapped();
}

// The swap on another file system through a rename that reports EXDEV for
// the staged file, and every failure after it.
TEST_F(StageAndApply, CopyBesideTheExecutableWhereRenameCannotCross) {
  const std::string staged = data_ + "/updates/tessaron-1";
  struct Case {
    std::string name;
    RenameCall renameBeside;  // of ".new" over the target
    bool leftoverNew;         // an earlier attempt left "<target>.new"
    bool stagedVanishes;      // the staged file cannot be read for the copy
    std::string error;        // empty: the swap succeeds
  };
  const auto fail = [](int err) {
    return [err](const char*, const char*) {
      errno = err;
      return -1;
    };
  };
  const std::vector<Case> cases = {
      {"copied and renamed", ::rename, false, false, ""},
      {"leftover of an earlier attempt replaced", ::rename, true, false, ""},
      {"rename of the copy fails", fail(EIO), false, false,
       "rename " + target_ + ".new " + target_ + ": Input/output error"},
      {"rename of the copy fails after a leftover", fail(EACCES), true, false,
       "rename " + target_ + ".new " + target_ + ": Permission denied"},
      {"staged file unreadable", ::rename, false, true,
       "open " + staged + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTarget(kOld, 06751);
    (void)::unlink((target_ + ".previous").c_str());
    std::FILE* f = std::fopen(staged.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(kNew.data(), 1, kNew.size(), f);
    std::fclose(f);
    if (c.leftoverNew) dir_.write("bin/tessaron.new", "half a copy");
    int crossings = 0;
    const RenameCall rename = [&](const char* from, const char* to) {
      if (from == staged) {
        ++crossings;
        if (c.stagedVanishes) (void)::unlink(staged.c_str());
        errno = EXDEV;
        return -1;
      }
      return c.renameBeside(from, to);
    };

    const base::Status result = apply(staged, target_, rename);
    EXPECT_EQ(crossings, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << errorOf(result);
      expectSwapped();
    } else {
      EXPECT_EQ(errorOf(result), c.error);
      EXPECT_EQ(ReadFile(target_), kOld);
      EXPECT_EQ(modeOf(target_), 06751u);
      EXPECT_EQ(namesIn(dir_.file("bin")), std::vector<std::string>{"tessaron"});
      // The staged file is the caller's to remove.
      EXPECT_EQ(fs::exists(staged), !c.stagedVanishes);
      (void)::unlink(staged.c_str());
    }
  }
}

TEST(CopyFile, ContentAndModeFlushedAndNeverOverAnExistingFile) {
  TempDir dir;
  const std::string from = dir.write("from", std::string(200000, 'x') + "end");
  const std::string to = dir.file("to");
  const mode_t oldMask = ::umask(077);
  const base::Status copied = copyFile(from, to, 04755);
  ::umask(oldMask);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(ReadFile(to), std::string(200000, 'x') + "end");
  EXPECT_EQ(modeOf(to), 04755u);

  EXPECT_EQ(errorOf(copyFile(from, to, 0700)), "open " + to + ": File exists");
  EXPECT_EQ(ReadFile(to), std::string(200000, 'x') + "end");
  EXPECT_EQ(errorOf(copyFile(dir.file("missing"), dir.file("to2"), 0700)),
            "open " + dir.file("missing") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.file("to2")));
}

}  // namespace
}  // namespace tessaron::updater
