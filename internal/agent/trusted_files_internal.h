// The files the agent acts on, checked before it acts on them. Package-internal.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace tessaron::agent {

// Checks, in this order, with base::CheckTrustedFile and
// base::CheckTrustedDirectory: the configuration file at configPath, the
// trusted key, the extra root bundle (when set), the data directory and the
// directories above it, and in the data directory identity.json, agent.key
// (also not readable by others), state.json and inventory.json. What is not
// there yet is not checked. The first failure is returned unchanged.
[[nodiscard]] base::Status checkTrustedFiles(const config::Config& config,
                                             const std::string& configPath);

}  // namespace tessaron::agent
