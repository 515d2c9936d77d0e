// A clock that moves only when it is told to: a sleep passes at once, moving
// both of its clocks by the sleep's duration, unless the context has ended.
#pragma once

#include <algorithm>
#include <chrono>

#include "internal/base/clock.h"
#include "internal/model/time.h"

namespace tessaron::testsupport {

class ManualClock : public base::Clock {
 public:
  MonotonicClock::time_point monotonic = MonotonicClock::time_point{} + std::chrono::hours(1000);
  model::Time wall = model::Time(1780315200, 0);  // 2026-06-01T12:00:00Z

  void pass(std::chrono::nanoseconds d) {
    monotonic += d;
    wall = wall.Add(d);
  }

  std::chrono::system_clock::time_point Wall() const override { return wall.ToSystemClock(); }
  MonotonicClock::time_point Monotonic() const override { return monotonic; }
  bool Sleep(const base::Context& context, std::chrono::nanoseconds d) override {
    if (context.Done()) return false;
    pass(std::max(d, std::chrono::nanoseconds(0)));
    return true;
  }
};

}  // namespace tessaron::testsupport
