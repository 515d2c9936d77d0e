// The one clock of the agent: what stamps what is sent, stored and logged,
// what measures schedules and back-offs, and the waits of the service loop.
// The service makes one and hands it to everything that reads the time; tests
// hand in their own.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/context.h"

namespace tessaron::base {

class Clock {
 public:
  using MonotonicClock = std::chrono::steady_clock;

  virtual ~Clock() = default;
  // The wall-clock time: only for stamps, and the "now" that validity
  // windows are judged against.
  [[nodiscard]] virtual std::chrono::system_clock::time_point Wall() const = 0;
  // The clock of schedules, back-offs and durations.
  [[nodiscard]] virtual MonotonicClock::time_point Monotonic() const = 0;
  // Waits for d (not at all when it is zero or negative) or until context
  // ends. True when the whole duration passed.
  [[nodiscard]] virtual bool Sleep(const Context& context, std::chrono::nanoseconds d) = 0;
};

// The system's clocks; Sleep is one blocking wait on the context.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

}  // namespace tessaron::base
