#include "internal/base/logger.h"

#include <cstdio>
#include <ctime>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace tessaron::base {
namespace {

enum class Zone { kUTC, kLocal };

// "YYYY/MM/DD HH:MM:SS " in the given zone.
std::string stamp(std::chrono::system_clock::time_point when, Zone zone) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  bool ok = zone == Zone::kUTC ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (!ok) return "0000/00/00 00:00:00 ";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The message as one line: a final line feed (the line's own end) is dropped
// and every other control byte escaped, so that a text that came from a peer
// (an error body, a job id) cannot start a line of its own.
std::string oneLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return EscapeControls(message);
}

}  // namespace

std::string ServiceLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = "tessaron: ";
  line += stamp(when, Zone::kUTC);
  line += oneLine(message);
  return line;
}

std::string StoppedLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::string line = stamp(when, Zone::kLocal);
  line += "tessaron stopped: ";
  line += oneLine(message);
  line += '\n';
  return line;
}

Logger::Logger(int fd, std::shared_ptr<const Clock> clock) : fd_(fd), clock_(std::move(clock)) {
  if (!clock_) clock_ = SystemClock();
}

void Logger::Log(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::string line = ServiceLogLine(clock_->Wall(), message);
  line += '\n';
  // A log line that cannot be written has nowhere else to go.
  (void)WriteAll(fd_, line, "log");
}

}  // namespace tessaron::base
