// Lexical handling of slash-separated paths; the file system is not consulted.
#pragma once

#include <string>
#include <string_view>

namespace tessaron::base {

// path cleaned lexically: single separators, no "." elements, ".." elements
// resolved where a name precedes them (dropped at the root of an absolute
// path, kept at the start of a relative one), no trailing separator except for
// "/" itself; "." when nothing is left. Symbolic links are not looked at, so
// "a/link/.." becomes "a".
[[nodiscard]] std::string CleanPath(std::string_view path);

// CleanPath(dir + "/" + name), or CleanPath(name) when dir is empty (an empty
// directory is the working directory, never the root).
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace tessaron::base
