// Reaches what the update checker keeps inside its package, for the
// benchmark and the update driver of the end-to-end tests: the executable
// that a swap replaces, which is otherwise always the running one.
#pragma once

#include <string>
#include <utility>

#include "internal/updater/checker.h"

namespace tessaron::updater {

struct TestPeer {
  static void setExecutable(Checker& checker, std::string path) {
    checker.executable_ = std::move(path);
  }
};

}  // namespace tessaron::updater
