// Where a Linux machine keeps its trusted root certificates.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaron::control {

// The places to look for the system's roots: hashed directories (one file
// per certificate, named by subject hash) and bundle files (every root in one
// PEM file).
struct SystemRootLocations {
  std::vector<std::string> directories;  // all of them are searched, in order
  std::vector<std::string> bundles;      // the first one that loads is used
};

// The locations of the distribution families the agent runs on (Debian and
// Ubuntu, Fedora, RHEL and Amazon Linux, openSUSE, Alpine), then OpenSSL's
// compiled-in ones (builtInDirectory, builtInBundle) when they are not among
// them. certDirVariable and certFileVariable are the values of SSL_CERT_DIR
// and SSL_CERT_FILE, or nullopt when unset: a set variable replaces the
// whole list of its kind, as it does for OpenSSL (SSL_CERT_DIR may name
// several directories separated by ':').
[[nodiscard]] SystemRootLocations SystemRootsAt(const std::optional<std::string>& certDirVariable,
                                                const std::optional<std::string>& certFileVariable,
                                                const std::string& builtInDirectory,
                                                const std::string& builtInBundle);

// SystemRootsAt for this process: its environment and the OpenSSL it runs with.
[[nodiscard]] SystemRootLocations SystemRoots();

}  // namespace tessaron::control
