// The platform rules the rest of the agent asks about: which platform and
// architecture names admit this machine, which shells may run scripts here, and
// how to ask the machine to reboot (reboot.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessaron::platform {

// The fixed names of the platform and architecture the agent is built for: the
// architecture is the compiler's target (Debian's names), so that the name the
// agent sends, checks recipes against and picks its update by always matches
// the code it runs.
inline constexpr std::string_view kOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
#error "no architecture name for this target; add it beside amd64 and arm64"
#endif

// True when names is empty, or some entry is exactly "*", or some entry equals
// name under Unicode simple case folding.
[[nodiscard]] bool Supports(const std::vector<std::string>& names, std::string_view name);

// An interpreter that runs scripts here: the program, started by its absolute
// path, and the arguments that come before the script.
struct Shell {
  std::string_view program;
  std::span<const std::string_view> arguments;
};

// The interpreter that a step's or a detector's shell names, compared after
// lower-casing: "sh" runs /bin/sh -eu -c <script>, "bash" runs /bin/bash -euo
// pipefail -c <script>. Any other name (also the empty name and names with
// surrounding white space) fails with
// "shell <lower-cased name, quoted> is not allowed on linux".
[[nodiscard]] base::Result<Shell> ShellFor(std::string_view shell);

// ShellFor's refusal, or nothing: for the checks that need no interpreter.
[[nodiscard]] base::Status ValidateShell(std::string_view shell);

}  // namespace tessaron::platform
