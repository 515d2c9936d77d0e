#include "cmd/tessaron/dispatch.h"

#include "cmd/tessaron/flags.h"
#include "cmd/tessaron/version.h"
#include "internal/agent/trusted_files.h"
#include "internal/config/config.h"
#include "internal/signing/verifier.h"

namespace tessaron::cli {
namespace {

constexpr char kConfigHelp[] = "path to Tessaron configuration";

base::Status checkConfig(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string configPath;
  FlagSet flags("check-config");
  flags.String("config", &configPath, std::string(config::kDefaultPath), kConfigHelp);
  TESSARON_TRY(flags.Parse(args, err));
  TESSARON_ASSIGN_OR_RETURN(const config::Config cfg, config::Load(configPath));
  // What `run` checks before it acts, so that a configuration that passes
  // here does not stop the service there.
  TESSARON_TRY(agent::CheckTrustedFiles(cfg, configPath));
  // A key that is there must be one the agent accepts; one that is not there
  // yet may be installed after the configuration.
  if (auto key = signing::LoadPublicKey(cfg.SigningPublicKeyPath);
      !key && !key.error().Is(base::ErrNotExist())) {
    return base::Fail(key.error());
  }
  out << "configuration is valid\n";
  return {};
}

// The update helper only exists for platforms that cannot replace a running
// executable; here the swap happens in the service itself.
base::Status applyUpdate(std::span<const std::string> args, std::ostream& err) {
  std::string target, configPath;
  int64_t parentPid = 0;
  FlagSet flags("apply-update");
  flags.String("target", &target, "", "installed Tessaron executable");
  flags.String("config", &configPath, std::string(config::kDefaultPath), kConfigHelp);
  flags.Int("parent-pid", &parentPid, 0, "process being replaced");
  TESSARON_TRY(flags.Parse(args, err));
  if (target.empty() || parentPid <= 0)
    return base::Fail("apply-update requires target and parent-pid");
  return base::Fail("apply-update helper is only used on Windows");
}

base::Status runService(std::span<const std::string> args, std::ostream& err,
                        const ServiceStarter& startService) {
  std::string configPath;
  FlagSet flags("run");
  flags.String("config", &configPath, std::string(config::kDefaultPath), kConfigHelp);
  TESSARON_TRY(flags.Parse(args, err));
  return startService(configPath);
}

}  // namespace

base::Error UsageError() {
  return base::Error("usage: tessaron <run|check-config|version> [options]");
}

base::Status Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                 const ServiceStarter& startService) {
  if (args.empty()) return base::Fail(UsageError());
  const std::string& command = args[0];
  auto rest = args.subspan(1);
  if (command == "version" || command == "-version" || command == "--version") {
    out << Version() << "\n";
    return {};
  }
  if (command == "check-config") return checkConfig(rest, out, err);
  if (command == "apply-update") return applyUpdate(rest, err);
  if (command == "run") return runService(rest, err, startService);
  return base::Fail(UsageError());
}

}  // namespace tessaron::cli
