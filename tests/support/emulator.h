// The user-mode emulator that runs the unit tests of a cross build (the arm64
// build under qemu-aarch64-static, see cmake/aarch64-linux-gnu.cmake).
#pragma once

#include <string>

namespace tessaron::testsupport {

// The emulator's path ($TESSARON_TEST_EMULATOR, which CTest sets for a cross
// build), or "" when the tests run on their own processor. Two things differ
// under qemu's user mode, both the emulator's and not the agent's: a child that
// fails before its program runs (no such program, no such working directory)
// still looks started and exits with status 127, because the emulator makes
// posix_spawn's vfork a fork and the child's error never reaches the parent;
// and an emulated program starts another one of its kind only through the
// emulator.
std::string Emulator();

}  // namespace tessaron::testsupport
