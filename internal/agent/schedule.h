// When the service loop checks for updates and scans the inventory.
//
// Both cadences run on the monotonic clock, so that setting the machine's clock
// back or forward neither stalls them nor makes extra runs. The wall clock is
// read only once, to place the first scan after the stored time of the last
// one (which survives restarts).
#pragma once

#include <chrono>

#include "internal/agent/collaborators.h"
#include "internal/model/time.h"

namespace tessaron::agent {

class Schedule {
 public:
  // An update check is due at once. The first scan is due one scanInterval
  // after lastScanAt, or after jitter from now when lastScanAt is the zero time
  // (never scanned). A lastScanAt that lies in the future, stored while the
  // clock ran ahead, counts as now, so that scan is at most one interval away.
  // clock must outlive the schedule.
  Schedule(const Clock& clock, std::chrono::nanoseconds updateInterval,
           std::chrono::nanoseconds scanInterval, const model::Time& lastScanAt,
           std::chrono::nanoseconds jitter);

  // Whether an update check is due now.
  [[nodiscard]] bool UpdateDue() const;
  // A check begins: the next one is due one update interval from now,
  // whatever this one's duration or outcome.
  void UpdateStarted();
  // The time until the next update check when that is more than zero and less
  // than wait; otherwise wait.
  [[nodiscard]] std::chrono::nanoseconds UntilNextUpdate(std::chrono::nanoseconds wait) const;

  // Whether an inventory scan is due now.
  [[nodiscard]] bool ScanDue() const;
  // A scan becomes due at once (a new catalogue was accepted).
  void ScanNow();
  // A scan just ended: the next one is due one scan interval from now.
  void ScanEnded();

 private:
  const Clock& clock_;
  std::chrono::nanoseconds updateInterval_;
  std::chrono::nanoseconds scanInterval_;
  MonotonicClock::time_point nextUpdate_;
  MonotonicClock::time_point nextScan_;
};

}  // namespace tessaron::agent
