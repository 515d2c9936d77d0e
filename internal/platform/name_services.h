// The C library's name and user look-ups in an executable that loads nothing
// at run time.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::platform {

// The services that the C library has built in and so can use without loading
// a module: "files" and "dns".
//
// Returns the service line of one database in nsswitch.conf (the text after
// "hosts:") with only those services kept, each with the action items that
// follow it ("[NOTFOUND=return]"), in their order; the action items of a
// dropped service go with it. A line that keeps nothing becomes fallback.
// "files mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns" gives
// "files dns".
[[nodiscard]] std::string BuiltInServices(std::string_view line, std::string_view fallback);

// Makes the hosts, passwd and group look-ups of this process use only the
// built-in services, in the order and with the actions that the machine's
// nsswitch.conf (at path) gives them. A database that the file does not name
// keeps the C library's default, which uses built-in services only. A static
// executable must not load the machine's modules (resolve, myhostname, mdns,
// systemd, sss, ...): they are built for the machine's C library, not for the
// one inside the executable. Call it first thing in main, before any other
// thread exists. Fails when the file exists but cannot be read:
// "read <path>: <reason>"; a missing file is not a failure.
[[nodiscard]] base::Status RestrictNameServices(const std::string& path = "/etc/nsswitch.conf");

}  // namespace tessaron::platform
