// The command dispatcher: one invocation of the program, without the process.
//
//   tessaron run [-config path]            the service
//   tessaron check-config [-config path]   load and validate the configuration
//   tessaron version | -version | --version
//   tessaron apply-update -target t -parent-pid n [-config path]
//
// Every failure is returned, never printed here (main turns it into the stopped
// line); only option-parsing failures also write their usage text to err.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::cli {

// Starts the service with the configuration at configPath and returns when it
// ends: nothing for an orderly end, otherwise the error.
using ServiceStarter = std::function<base::Status(const std::string& configPath)>;

// "usage: tessaron <run|check-config|version> [options]"
[[nodiscard]] base::Error UsageError();

// Runs the command named by args[0] (the arguments after the program name).
// version writes the version and a line feed to out; check-config writes
// "configuration is valid" and a line feed; run hands its -config path to
// startService and returns what that returns.
[[nodiscard]] base::Status Run(std::span<const std::string> args, std::ostream& out,
                               std::ostream& err, const ServiceStarter& startService);

}  // namespace tessaron::cli
