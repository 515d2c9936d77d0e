// The text of a test's outcome, for comparisons in tables of cases.
#pragma once

#include <string>
#include <type_traits>

#include "internal/base/error.h"

namespace tessaron::testsupport {

// The error's text, or "" for success: in a table of cases, "" is a pass.
inline std::string errorOf(const base::Status& status) {
  return status ? "" : status.error().message();
}

// The error's text, or "(no error)", so that an unexpected value fails the
// comparison instead of reading an absent error.
template <class T>
requires(!std::is_void_v<T>) inline std::string errorOf(const base::Result<T>& result) {
  return result.has_value() ? "(no error)" : result.error().message();
}

}  // namespace tessaron::testsupport
