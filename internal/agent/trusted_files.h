// The files the agent acts on, checked before it acts on them; the same
// checks for `run` and `check-config`.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace tessaron::agent {

// Checks, in this order, with base::CheckTrustedFile and
// base::CheckTrustedDirectory (every directory from the root down, links
// resolved one component at a time): the configuration file at configPath,
// the trusted key, the extra root bundle (when set), the data directory and
// the directories above it, and in the data directory identity.json,
// agent.key (also not readable by others), state.json and inventory.json;
// then, when identity.json is there, the private key it names, like
// agent.key. What is not there yet is not checked. The first failure is
// returned unchanged: a refusal ("insecure file <path>: <why> (<mode and
// owner or group>)", "insecure directory ...", "insecure link ..."). Other
// failures to read a file are left to whoever reads it.
[[nodiscard]] base::Status CheckTrustedFiles(const config::Config& config,
                                             const std::string& configPath);

}  // namespace tessaron::agent
