/*
 * Runs a staged executable to learn its version, judges the answer, and compares two files byte
 * for byte. probeVersion folds each outcome into a VersionProbe, whose text is either the version
 * or the reason there is none, and judgeProbe turns that into success or a refusal. sameContents
 * works apart from these two and reads both files in equal blocks through readFull.
 */
#include "internal/updater/staged_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/executor/command.h"
#include "internal/executor/limited_buffer.h"
#include "internal/updater/updater_internal.h"

namespace tessaron::updater {
namespace {

// Reads up to size bytes, fewer only at the end of the file.
base::Result<size_t> readFull(int fd, char* buffer, size_t size, const std::string& path) {
  // read may return fewer bytes than asked for. sameContents takes unequal counts as unequal
  // files, so the block is filled up before it is returned.
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

VersionProbe probeVersion(const std::string& staged, std::chrono::nanoseconds limit) {
  auto bounded = base::Context::WithTimeout(base::Context::Background(), limit);
  if (!bounded) return {false, bounded.error().message()};
  // Nothing of the agent's own environment (proxies, library paths) reaches
  // a program that has not yet been trusted to run as the agent.
  const executor::Command command{
      .context = *bounded,
      .program = staged,
      .args = {"version"},
      .workingDir = directoryOf(staged),
      .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"},
  };
  executor::limitedBuffer output(kVersionProbeOutput);
  auto status = executor::runCommand(command, base::Context::Background(), output);
  // Asked before status is looked at, so that running out of time is reported as such and not as
  // whatever ending the stopped program had.
  if (bounded->DeadlineExceeded()) {
    return {false, "it did not end within " +
                       base::FormatDuration(std::chrono::floor<std::chrono::seconds>(limit))};
  }
  if (!status) return {false, status.error().message()};
  const std::string printed(base::TrimSpace(output.String()));
  if (!status->Success()) {
    std::string why = "it ended with " + status->String();
    // Cut to 200 bytes before quoting, so escapes can make the quoted text longer than that.
    if (!printed.empty()) why += ": " + base::Quote(printed.substr(0, 200));
    return {false, why};
  }
  return {true, printed};
}

base::Result<bool> sameContents(const std::string& a, const std::string& b) {
  TESSARON_ASSIGN_OR_RETURN(base::Fd fa, base::OpenFile(a, O_RDONLY));
  TESSARON_ASSIGN_OR_RETURN(base::Fd fb, base::OpenFile(b, O_RDONLY));
  struct stat sa {};
  struct stat sb {};
  if (::fstat(fa.get(), &sa) != 0) return base::Fail(base::ErrnoError("stat", a, errno));
  if (::fstat(fb.get(), &sb) != 0) return base::Fail(base::ErrnoError("stat", b, errno));
  // Two names of one file, through a hard or symbolic link, are equal without reading.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> ba(64 * 1024);
  std::vector<char> bb(ba.size());
  for (;;) {
    TESSARON_ASSIGN_OR_RETURN(const size_t na, readFull(fa.get(), ba.data(), ba.size(), a));
    TESSARON_ASSIGN_OR_RETURN(const size_t nb, readFull(fb.get(), bb.data(), bb.size(), b));
    // The counts are compared first because only the first na bytes of each buffer belong to this
    // block; the rest may be left from an earlier one. They can differ despite equal sizes above
    // if a file changes during the loop.
    if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<ptrdiff_t>(na), bb.begin())) {
      return false;
    }
    // Both counts are zero here, so both files ended together with no difference found.
    if (na == 0) return true;
  }
}

base::Status judgeProbe(std::string_view version, const VersionProbe& probe) {
  const std::string head = "Tessaron update " + std::string(version) + " refused: ";
  if (!probe.ran) {
    return base::Fail(head + "its executable could not report its version: " + probe.printed);
  }
  // Compared as whole text: "v2.0.0" or "tessaron 2.0.0" does not pass for "2.0.0".
  if (probe.printed != version) {
    return base::Fail(head + "its executable reports version " +
                      (probe.printed.empty() ? std::string("(nothing)")
                                             : base::Quote(probe.printed.substr(0, 200))));
  }
  return {};
}

}  // namespace tessaron::updater
