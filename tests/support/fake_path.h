// Fake commands on PATH: a temporary directory of small shell scripts that
// becomes the whole of PATH while the object lives, so that code which runs a
// program by name finds the fake and never the real one. Each fake appends one
// line to a shared log per call: its name, its arguments and where its
// standard output went.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tessaron::testsupport {

class FakePath {
 public:
  FakePath();
  ~FakePath();
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  // Adds an executable `name` that logs its call, prints output (which must
  // hold no single quote) on standard output and exits with status.
  void Add(std::string_view name, int status, std::string_view output = "");

  // The logged calls in order, one "name arg1 arg2 > target" line each, where
  // target is what the command's standard output pointed at.
  std::vector<std::string> Calls() const;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string log_;
  std::optional<std::string> savedPath_;
};

}  // namespace tessaron::testsupport
