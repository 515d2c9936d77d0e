#include "internal/agent/schedule.h"

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

#include <algorithm>

namespace tessaron::agent {

Schedule::Schedule(const Clock& clock, std::chrono::nanoseconds updateInterval,
                   std::chrono::nanoseconds scanInterval, const model::Time& lastScanAt,
                   std::chrono::nanoseconds jitter)
    : clock_(clock), updateInterval_(updateInterval), scanInterval_(scanInterval) {
  const MonotonicClock::time_point now = clock_.Monotonic();
  nextUpdate_ = now;
  if (lastScanAt.IsZero()) {
    nextScan_ = now + jitter;
    return;
  }
  // The stored stamp is turned into a point on the monotonic clock once; the
  // wall clock plays no further part. Sub saturates, so a stamp from any year
  // gives a finite age.
  const std::chrono::nanoseconds age = std::max(wallTime(clock_).Sub(lastScanAt), {});
  nextScan_ = age >= scanInterval_ ? now : now + (scanInterval_ - age);
}

bool Schedule::UpdateDue() const { return clock_.Monotonic() >= nextUpdate_; }

void Schedule::UpdateStarted() { nextUpdate_ = clock_.Monotonic() + updateInterval_; }

std::chrono::nanoseconds Schedule::UntilNextUpdate(std::chrono::nanoseconds wait) const {
  return untilNextUpdate(nextUpdate_, wait, clock_.Monotonic());
}

bool Schedule::ScanDue() const { return clock_.Monotonic() >= nextScan_; }

void Schedule::ScanNow() { nextScan_ = clock_.Monotonic(); }

void Schedule::ScanEnded() { nextScan_ = clock_.Monotonic() + scanInterval_; }

}  // namespace tessaron::agent
