// Asking the machine to reboot.
#pragma once

#include "internal/base/error.h"

namespace tessaron::platform {

// Runs "systemctl reboot" and, when that does not end with status 0,
// "shutdown -r now"; both are found through PATH, their output is discarded and
// they run without a time limit. Success means the reboot has been requested.
// The error is the second attempt's only: "start shutdown: <reason>" or
// "shutdown -r now: exit status N" (or "signal N").
[[nodiscard]] base::Status Reboot();

}  // namespace tessaron::platform
