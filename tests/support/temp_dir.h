// A temporary directory for one test, removed with everything inside when the
// object goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/name as text.
  std::string file(std::string_view name) const;
  // Writes content to path()/name (creating parent folders) and returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; fails the current test when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace tessaron::testsupport
