// What the agent's TLS stack is made of, for the operator's log.
#pragma once

#include <string>

namespace tessaron::control {

// "OpenSSL <version> and libcurl <version>" as the running process has them,
// followed by where they came from: "(built in: Debian openssl <revision>,
// curl <revision>, simdjson <revision>)" for an executable that carries its
// libraries, "(the machine's shared libraries)" otherwise.
[[nodiscard]] std::string LibraryVersions();

}  // namespace tessaron::control
