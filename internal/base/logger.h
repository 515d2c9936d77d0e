// The two kinds of log line the agent writes.
//
// The service logger writes "tessaron: YYYY/MM/DD HH:MM:SS <message>" lines in
// UTC, without levels, to one file descriptor (standard output in production).
// A failing command ends with one stopped line on standard error in local time:
// "YYYY/MM/DD HH:MM:SS tessaron stopped: <error>".
//
// Each message is one line: its control bytes are escaped (EscapeControls), so
// a text a peer sent cannot forge a second line. A final line feed of the
// message is taken as the line's own end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace tessaron::base {

class Logger {
 public:
  // Writes to fd, which the logger does not own and never closes, stamping
  // each line with clock's wall time (the system's when clock is null).
  explicit Logger(int fd, std::shared_ptr<const Clock> clock = nullptr);

  // Writes one line: prefix, UTC date and time, the message (escaped), and a
  // line feed. The line goes out in a single write where
  // the system allows it, so lines from several threads never interleave. Write
  // failures are ignored: there is nowhere left to report them.
  void Log(std::string_view message) const;

 private:
  int fd_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
};

// "tessaron: " + UTC "YYYY/MM/DD HH:MM:SS " + message without a final line
// feed and with its controls escaped (no line feed added).
[[nodiscard]] std::string ServiceLogLine(std::chrono::system_clock::time_point when,
                                         std::string_view message);

// Local "YYYY/MM/DD HH:MM:SS " + "tessaron stopped: " + message without a
// final line feed and with its controls escaped + line feed.
[[nodiscard]] std::string StoppedLine(std::chrono::system_clock::time_point when,
                                      std::string_view message);

}  // namespace tessaron::base
