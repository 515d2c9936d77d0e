// The environment a step's script starts with.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/records.h"

namespace tessaron::executor {

// inherited (the agent's environment, in its order) followed by "NAME=value"
// for each variable of the step, whose names ValidateStep (step_rules.h)
// checked. Values are not examined.
[[nodiscard]] std::vector<std::string> stepEnvironment(char* const* inherited,
                                                       const model::StringMap& variables);

// entries where each name that occurs more than once keeps only its last
// occurrence (names compared case-sensitively); the survivors keep their
// relative order. Entries without "=" are kept as they are.
[[nodiscard]] std::vector<std::string> lastValueWins(std::vector<std::string> entries);

}  // namespace tessaron::executor
