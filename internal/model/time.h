// An instant with nanosecond precision and the UTC offset it was written with.
//
// The default value is the zero time, 0001-01-01T00:00:00Z, which counts as unset.
// Comparisons use the instant only; the offset matters only when the time is
// written back as text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::model {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  // unixSeconds and nanos (0..999'999'999) name the instant; offsetSeconds is
  // the offset from UTC the time is shown in.
  Time(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds = 0)
      : unix_(unixSeconds), nanos_(nanos), offset_(offsetSeconds) {}

  // The wall clock now, in UTC.
  [[nodiscard]] static Time Now();
  [[nodiscard]] static Time FromSystemClock(std::chrono::system_clock::time_point tp);
  // The same instant on the system clock.
  [[nodiscard]] std::chrono::system_clock::time_point ToSystemClock() const;

  [[nodiscard]] bool IsZero() const { return unix_ == kZeroUnixSeconds && nanos_ == 0; }
  [[nodiscard]] int64_t UnixSeconds() const { return unix_; }
  [[nodiscard]] int32_t Nanos() const { return nanos_; }
  [[nodiscard]] int32_t OffsetSeconds() const { return offset_; }
  // The same instant shown in UTC.
  [[nodiscard]] Time UTC() const { return Time(unix_, nanos_, 0); }
  // The instant moved by d (the offset is kept).
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the range of nanoseconds.
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_ == b.unix_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_ <=> b.unix_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t unix_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The RFC 3339 text of t: "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.25Z",
// "2025-03-04T07:06:07+02:00". Fails when the year, in t's offset, lies outside
// 0..9999.
[[nodiscard]] base::Result<std::string> FormatTime(const Time& t);

// Reads the strict RFC 3339 form that FormatTime writes: upper-case T and Z,
// seconds 00..59, an optional fraction of any length (digits past the ninth are
// dropped), offsets with hours below 24 and minutes below 60.
[[nodiscard]] base::Result<Time> ParseTime(std::string_view text);

}  // namespace tessaron::model
