#include "internal/agent/schedule.h"

#include "internal/agent/agent.h"

#include <algorithm>
#include <utility>

namespace tessaron::agent {

Clocks Clocks::System() {
  return Clocks{.monotonic = [] { return MonotonicClock::now(); },
                .wall = [] { return model::Time::Now(); }};
}

Schedule::Schedule(Clocks clocks, std::chrono::nanoseconds updateInterval,
                   std::chrono::nanoseconds scanInterval, const model::Time& lastScanAt,
                   std::chrono::nanoseconds jitter)
    : clocks_(std::move(clocks)), updateInterval_(updateInterval), scanInterval_(scanInterval) {
  const MonotonicClock::time_point now = clocks_.monotonic();
  nextUpdate_ = now;
  if (lastScanAt.IsZero()) {
    nextScan_ = now + jitter;
    return;
  }
  // The stored stamp is turned into a point on the monotonic clock once; the
  // wall clock plays no further part. Sub saturates, so a stamp from any year
  // gives a finite age.
  const std::chrono::nanoseconds age = std::max(clocks_.wall().Sub(lastScanAt), {});
  nextScan_ = age >= scanInterval_ ? now : now + (scanInterval_ - age);
}

bool Schedule::UpdateDue() const { return clocks_.monotonic() >= nextUpdate_; }

void Schedule::UpdateStarted() { nextUpdate_ = clocks_.monotonic() + updateInterval_; }

std::chrono::nanoseconds Schedule::UntilNextUpdate(std::chrono::nanoseconds wait) const {
  return untilNextUpdate(nextUpdate_, wait, clocks_.monotonic());
}

bool Schedule::ScanDue() const { return clocks_.monotonic() >= nextScan_; }

void Schedule::ScanNow() { nextScan_ = clocks_.monotonic(); }

void Schedule::ScanEnded() { nextScan_ = clocks_.monotonic() + scanInterval_; }

}  // namespace tessaron::agent
