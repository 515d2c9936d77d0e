// updatedriver: runs the update check from the command line.
//
//   updatedriver [--version V] [--executable PATH] check <config>
//
// The checker is made as the service makes it, from the configuration's update
// URLs, trusted key, HTTPS settings and data directory, with V as the running
// version (default 0.1.0). --executable names the file that a swap replaces
// instead of the driver itself.
//
// Prints "restarting" when the check swapped in an update (the error it
// returned is the restart sentinel), "up to date" when there was nothing to
// do; a failure prints "error: <message>" on standard error and exits with
// status 1.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/signing/verifier.h"
#include "internal/updater/checker.h"
#include "internal/updater/updater.h"

namespace {

using namespace tessaron;

int usage() {
  std::fprintf(stderr, "usage: updatedriver [--version V] [--executable PATH] check <config>\n");
  return 2;
}

base::Status check(const std::string& configPath, const std::string& version,
                   const std::string& executable) {
  TESSARON_ASSIGN_OR_RETURN(config::Config cfg, config::Load(configPath));
  TESSARON_ASSIGN_OR_RETURN(signing::Verifier verifier,
                            signing::LoadPublicKey(cfg.SigningPublicKeyPath));
  TESSARON_ASSIGN_OR_RETURN(
      updater::Checker checker,
      updater::NewCheckerFromConfig(cfg, version,
                                    std::make_shared<const signing::Verifier>(std::move(verifier)),
                                    nullptr, executable));
  return checker.Check(base::Context::Background());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string version = "0.1.0";
  std::string executable;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return usage();
    if (args[0] == "--version") {
      version = args[1];
    } else if (args[0] == "--executable") {
      executable = args[1];
    } else {
      return usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2 || args[0] != "check") return usage();

  const base::Status result = check(args[1], version, executable);
  if (result) {
    std::printf("up to date\n");
    return 0;
  }
  if (result.error().Is(updater::ErrRestartingForUpdate())) {
    std::printf("restarting\n");
    return 0;
  }
  std::fprintf(stderr, "error: %s\n", result.error().message().c_str());
  return 1;
}
