// Entry point: runs one command and turns a failure into the stopped line on
// standard error and exit status 1.
#include <unistd.h>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tessaron/dispatch.h"
#include "cmd/tessaron/service.h"
#include "internal/base/fd.h"
#include "internal/base/logger.h"
#include "internal/platform/name_services.h"
#include "internal/platform/signals.h"
#include "internal/signing/openssl.h"

namespace {

int stopped(std::string_view message) {
  std::cout.flush();
  std::cerr.flush();
  // Nothing is left to tell when standard error itself fails.
  (void)tessaron::base::WriteAll(
      STDERR_FILENO, tessaron::base::StoppedLine(std::chrono::system_clock::now(), message),
      "standard error");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reset = tessaron::platform::ResetInheritedSignals(); !reset)
    return stopped(reset.error().message());
  if (auto init = tessaron::signing::InitOpenSsl(); !init) return stopped(init.error().message());
#if TESSARON_STATIC_EXECUTABLE
  if (auto names = tessaron::platform::RestrictNameServices(); !names)
    return stopped(names.error().message());
#endif
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto status = tessaron::cli::Run(args, std::cout, std::cerr, tessaron::cli::StartService);
    if (!status) return stopped(status.error().message());
    return 0;
  } catch (const std::exception& e) {
    return stopped(e.what());
  }
}
