/*
 * Checks the exact text of both kinds of log line by using one fixed instant as the time, so that
 * date, zone and escaping can be compared as whole strings. The service lines are read back from a
 * file and from a pipe, the latter filled by several threads at once. Stopped lines are built
 * under different TZ values to show that they follow local time.
 */
#include "internal/base/logger.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessaron::base {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2025-03-04T23:30:05.75Z
const system_clock::time_point kLateEvening = system_clock::from_time_t(1741131005) + 750ms;

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  // env_ is set before the body runs, so tzset already sees the new TZ; localtime_r need not read
  // it again by itself.
  explicit ScopedTZ(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTZ() {
    // Reset by hand, which is why env_ is optional: a plain member would be destroyed only after
    // this body, too late for tzset.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testsupport::ScopedEnv> env_;
};

// A clock that stands still at one wall time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point Wall() const override { return at_; }
  // Logger asks only for Wall(); this and Sleep are here because Clock requires them.
  MonotonicClock::time_point Monotonic() const override { return {}; }
  bool Sleep(const Context&, std::chrono::nanoseconds) override { return true; }

 private:
  std::chrono::system_clock::time_point at_;
};

TEST(ServiceLogger, WritesPrefixedUTCLines) {
  ScopedTZ tz("UTC-2");  // local time must not leak into the service log
  testsupport::TempDir dir;
  std::string path = dir.file("log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Logger log(fd, std::make_shared<FixedClock>(kLateEvening));
    log.Log("Tessaron 0.1.0 starting for vm vm-1");
    log.Log("already ends with a line feed\n");
    // An empty message still gives a line, which ends in the space after the time.
    log.Log("");
    // A peer's error body cannot add a line of its own.
    log.Log(
        "heartbeat failed: control plane returned HTTP 500: oops\n"
        "tessaron: 2025/03/04 23:30:05 job job-1 completed\r\n");
  }
  ::close(fd);
  // Of the closing "\r\n" only the line feed is dropped, so the carriage return shows up escaped,
  // as does the line feed inside the message.
  EXPECT_EQ(testsupport::ReadFile(path),
            "tessaron: 2025/03/04 23:30:05 Tessaron 0.1.0 starting for vm vm-1\n"
            "tessaron: 2025/03/04 23:30:05 already ends with a line feed\n"
            "tessaron: 2025/03/04 23:30:05 \n"
            "tessaron: 2025/03/04 23:30:05 heartbeat failed: control plane returned HTTP 500: "
            "oops\\ntessaron: 2025/03/04 23:30:05 job job-1 completed\\r\n");
}

TEST(ServiceLogger, LinesFromSeveralThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int kThreads = 4, kLines = 200;
  std::string body(100, 'x');
  std::string collected;
  // Must read while the writers run: 800 lines of 132 bytes are 105600 bytes, more than a Linux
  // pipe holds by default, so the writers would block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(fds[1], std::make_shared<FixedClock>(kLateEvening));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.Log(std::to_string(t) + body);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  // The reader ends when read returns 0, which needs the write end closed first. After the join,
  // collected can be used without a lock.
  reader.join();
  ::close(fds[0]);

  std::istringstream in(collected);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // 30 bytes of prefix and time, one digit for the thread and 100 of body make 131; two mixed
    // lines would break this length.
    ASSERT_EQ(line.size(), std::string("tessaron: 2025/03/04 23:30:05 0").size() + body.size())
        << line;
    ASSERT_EQ(line.rfind("tessaron: 2025/03/04 23:30:05 ", 0), 0u) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// In a TZ string the sign runs against common use: "UTC-2" is ahead of UTC, so 23:30 becomes 01:30
// the next day, and "UTC+5" is behind, giving 18:30.
TEST(StoppedLine, UsesLocalTimeAndNoPrefix) {
  struct Case {
    const char* tz;
    std::string message;
    std::string want;
  } cases[] = {
      {"UTC0", "vm_id is required", "2025/03/04 23:30:05 tessaron stopped: vm_id is required\n"},
      // Two hours east of UTC the day has already changed.
      {"UTC-2", "flag: help requested",
       "2025/03/05 01:30:05 tessaron stopped: flag: help requested\n"},
      {"UTC+5", "x\n", "2025/03/04 18:30:05 tessaron stopped: x\n"},
      {"UTC0", "enroll tessaron: bad token\nforged line\n",
       "2025/03/04 23:30:05 tessaron stopped: enroll tessaron: bad token\\nforged line\n"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(StoppedLine(kLateEvening, c.message), c.want) << c.tz;
  }
}

TEST(ServiceLogLine, PadsEveryField) {
  // 1999-01-02T03:04:05.999Z: single-digit fields keep their width, the fraction is cut.
  auto t = system_clock::from_time_t(915246245) + 999ms;
  // No line feed is expected, as Logger::Log adds it.
  EXPECT_EQ(ServiceLogLine(t, "m"), "tessaron: 1999/01/02 03:04:05 m");
}

}  // namespace
}  // namespace tessaron::base
