/*
 * Checks the update and scan cadences by moving a monotonic and a wall clock independently of each
 * other. Each test builds a Schedule on the fake clock, steps the wall time or lets time pass, and
 * asks what is due. The stored scan stamp is read against the wall clock at construction, so the
 * wall time has to be set before that.
 */
#include "internal/agent/schedule.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/agent_fakes.h"

namespace tessaron::agent {
namespace {

using namespace std::chrono_literals;

// Two clocks the test moves by hand: the monotonic one only forward (pass),
// the wall clock anywhere, as an administrator or a time daemon may set it.
struct FakeClocks {
  // Declared before the clock, which is constructed from it; members are initialised in the order
  // of their declaration.
  testsupport::Journal journal;
  testsupport::FakeClock clock{journal};

  // A reference, so assigning to it sets the fake clock's own wall time.
  model::Time& wall = clock.wall;
  void pass(std::chrono::nanoseconds d) { clock.pass(d); }
};

TEST(Schedule, UpdateChecksKeepTheirCadenceWhenTheWallClockSteps) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds step;  // applied to the wall clock right after a check began
  } cases[] = {{"no step", 0s},
               {"back one hour", -1h},
               {"forward one hour", 1h},
               {"back one day", -24h},
               {"forward a year", 24h * 365}};
  for (const Case& c : cases) {
    FakeClocks t;
    Schedule s(t.clock, 300s, 1h, model::Time(), 0s);
    EXPECT_TRUE(s.UpdateDue()) << c.name << ": the first check is due at once";
    s.UpdateStarted();
    t.wall = t.wall.Add(c.step);
    EXPECT_FALSE(s.UpdateDue()) << c.name;
    EXPECT_EQ(s.UntilNextUpdate(20s), 20s) << c.name;
    // 290 of the 300 s are gone, so a wait of 20 s shrinks to the remaining 10 s.
    t.pass(290s);
    EXPECT_FALSE(s.UpdateDue()) << c.name;
    EXPECT_EQ(s.UntilNextUpdate(20s), 10s) << c.name << ": a poll wait ends when the check is due";
    t.pass(10s);
    EXPECT_TRUE(s.UpdateDue()) << c.name;
    EXPECT_EQ(s.UntilNextUpdate(20s), 20s) << c.name << ": a due check does not shorten a wait";
  }
}

TEST(Schedule, FirstScanFollowsTheStoredStampWithAFutureStampCountingAsNow) {
  const model::Time now(1780315200, 0);
  struct Case {
    const char* name;
    model::Time lastScanAt;
    std::chrono::nanoseconds dueIn;
  } cases[] = {
      {"never scanned: the jitter", model::Time(), 287s},
      {"scanned 20 minutes ago", now.Add(-20min), 40min},
      {"scanned exactly an hour ago", now.Add(-1h), 0s},
      {"scanned a day ago", now.Add(-24h), 0s},
      {"stamp 1 s ahead", now.Add(1s), 1h},
      {"stamp an hour ahead", now.Add(1h), 1h},
      {"stamp a year ahead", now.Add(24h * 365), 1h},
      {"stamp in year 9999", model::Time(253402300799, 0), 1h},
  };
  // The jitter of 287 s counts for the zero stamp alone. A stamp 20 minutes old leaves 60 - 20 =
  // 40 minutes. The distance to year 9999 does not fit into 64-bit nanoseconds, so that case
  // depends on a subtraction that saturates.
  for (const Case& c : cases) {
    FakeClocks t;
    t.wall = now;
    Schedule s(t.clock, 300s, 1h, c.lastScanAt, 287s);
    if (c.dueIn > 0s) {
      // Stopping 1 ms early pins the due time from both sides.
      t.pass(c.dueIn - 1ms);
      EXPECT_FALSE(s.ScanDue()) << c.name;
      t.pass(1ms);
    }
    EXPECT_TRUE(s.ScanDue()) << c.name;
  }
}

TEST(Schedule, ScansRepeatHourlyOnTheMonotonicClock) {
  FakeClocks t;
  // A stamp two hours old exceeds the interval of one hour, so the first scan is due at once.
  Schedule s(t.clock, 300s, 1h, t.wall.Add(-2h), 0s);
  ASSERT_TRUE(s.ScanDue());
  s.ScanEnded();
  t.wall = t.wall.Add(-1h);  // set back right after the scan
  t.pass(59min);
  EXPECT_FALSE(s.ScanDue());
  t.pass(1min);
  EXPECT_TRUE(s.ScanDue()) << "a clock set back does not delay the next scan";
  s.ScanEnded();
  t.wall = t.wall.Add(3h);  // set forward
  EXPECT_FALSE(s.ScanDue()) << "a clock set forward does not bring it early";
  s.ScanNow();
  EXPECT_TRUE(s.ScanDue()) << "a new catalogue makes a scan due at once";
}

}  // namespace
}  // namespace tessaron::agent
