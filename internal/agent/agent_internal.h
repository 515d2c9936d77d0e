// The agent package's own pieces beside the Agent class: the service loop's
// timing rules, the kinds of its errors and the forms of what it reports.
// Package-internal: the agent's files and its tests include it; other packages
// reach the agent through agent.h alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessaron::agent {

// The longest version text kept from a detector's output, in bytes.
inline constexpr std::size_t kMaxDetectorVersionBytes = 200;

// The service loop's timing rules (see also schedule.h).
// The clock's wall time as the records carry it, in UTC.
[[nodiscard]] inline model::Time wallTime(const Clock& clock) {
  return model::Time::FromSystemClock(clock.Wall());
}
// A fixed delay of 0 to 600 s per machine: the FNV-1a hash (32 bits) of vmID
// modulo 601, in seconds. Spreads the first scans of a fleet.
[[nodiscard]] std::chrono::seconds inventoryJitter(std::string_view vmID);
// The time until nextUpdate when that is more than zero and less than wait;
// otherwise wait.
[[nodiscard]] std::chrono::nanoseconds untilNextUpdate(MonotonicClock::time_point nextUpdate,
                                                       std::chrono::nanoseconds wait,
                                                       MonotonicClock::time_point now);
// The wait before the next heartbeat: pollAfterSeconds of the answer when it
// lies from 5 to 3600, otherwise pollInterval.
[[nodiscard]] std::chrono::seconds pollWait(int64_t pollAfterSeconds,
                                            std::chrono::seconds pollInterval);
// The back-off after another failed heartbeat: doubled, at most 300 s.
[[nodiscard]] std::chrono::seconds nextBackoff(std::chrono::seconds backoff);

// A step's duration as its completion report gives it: rounded to whole
// milliseconds, an exact half up ("0s", "2ms", "1m1.5s").
[[nodiscard]] std::string stepDurationText(std::chrono::nanoseconds d);

// "reboot scheduled": a step asked the machine to reboot and the request was
// made. The job stays active and resumes after the reboot.
const base::Error& ErrRebootScheduled();

// The kind of the errors with which start refuses a job before storing it
// (their texts are those of the refusals); nothing of the job ran.
const base::Error& ErrJobRefused();

// text without NUL bytes, cut to its first 65,536 bytes followed by
// "\n[report output truncated]" when it is longer: the form every text takes
// before it goes into a job report or an inventory error.
[[nodiscard]] std::string sanitize(std::string_view text);

// The version a detector reports: its output without NUL bytes and surrounding
// white space, up to the first line break, at most kMaxDetectorVersionBytes
// bytes (the cut may fall inside a multi-byte character).
[[nodiscard]] std::string detectorVersion(std::string_view output);

}  // namespace tessaron::agent
