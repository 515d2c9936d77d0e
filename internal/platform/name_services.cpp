#include "internal/platform/name_services.h"

#include <nss.h>

#include <array>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace tessaron::platform {
namespace {

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of a service line, with an action item ("[NOTFOUND=return]",
// which may hold blanks: "[ NOTFOUND = return ]") as one word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t end = i;
    if (line[i] == '[') {
      end = line.find(']', i);
      end = end == std::string_view::npos ? line.size() : end + 1;
    } else {
      while (end < line.size() && !isSpace(line[end]) && line[end] != '[') ++end;
    }
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool builtIn(std::string_view service) { return service == "files" || service == "dns"; }

}  // namespace

std::string BuiltInServices(std::string_view line, std::string_view fallback) {
  // A comment may follow the services.
  line = line.substr(0, line.find('#'));
  std::string out;
  bool keeping = false;
  for (std::string_view word : words(line)) {
    if (word.front() != '[') keeping = builtIn(word);
    if (!keeping) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out.empty() ? std::string(fallback) : out;
}

base::Status RestrictNameServices(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist())) return {};
    return std::unexpected(text.error());
  }
  struct Database {
    std::string_view name;
    std::string_view fallback;
  };
  static constexpr std::array<Database, 3> kDatabases{{
      {"hosts", "files dns"},
      {"passwd", "files"},
      {"group", "files"},
  }};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    for (const Database& db : kDatabases) {
      if (name != db.name) continue;
      const std::string services = BuiltInServices(line.substr(colon + 1), db.fallback);
      // Fails only for an unknown database name or without memory; the
      // machine's own line then stays in force, as it would for a dynamic
      // executable.
      (void)__nss_configure_lookup(std::string(db.name).c_str(), services.c_str());
    }
  }
  return {};
}

}  // namespace tessaron::platform
