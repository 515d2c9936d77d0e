#include "internal/agent/trusted_files.h"

#include "internal/base/file_trust.h"
#include "internal/base/path.h"
#include "internal/control/identity.h"
#include "internal/inventory/state.h"
#include "internal/storage/state.h"

namespace tessaron::agent {

// Each of these decides what the agent, running as root, does: where it
// connects, which key it trusts, which scripts it runs (the catalogue stored
// in inventory.json runs at every scan without a new signature check). A
// local user who could change one could make the agent act for them.
base::Status CheckTrustedFiles(const config::Config& config, const std::string& configPath) {
  using base::Secrecy;
  TESSARON_TRY(base::CheckTrustedFile(configPath, Secrecy::kPublic));
  TESSARON_TRY(base::CheckTrustedFile(config.SigningPublicKeyPath, Secrecy::kPublic));
  if (!config.RootCAPath.empty()) {
    TESSARON_TRY(base::CheckTrustedFile(config.RootCAPath, Secrecy::kPublic));
  }
  TESSARON_TRY(base::CheckTrustedDirectory(config.DataDirectory));
  const struct {
    std::string_view name;
    Secrecy secrecy;
  } kDataFiles[] = {{control::kIdentityFile, Secrecy::kPublic},
                    {control::kAgentKeyFile, Secrecy::kSecret},
                    {storage::kStateFile, Secrecy::kPublic},
                    {inventory::kInventoryFile, Secrecy::kPublic}};
  for (const auto& file : kDataFiles) {
    TESSARON_TRY(
        base::CheckTrustedFile(base::JoinPath(config.DataDirectory, file.name), file.secrecy));
  }
  // The key that signs every request may lie anywhere identity.json says.
  // Another failure to read identity.json is the enrolment's to report.
  auto identity = control::LoadIdentity(config.DataDirectory);
  if (!identity && identity.error().Is(base::ErrUntrusted())) return base::Fail(identity.error());
  if (!identity) return {};
  return base::CheckTrustedFile((*identity)->PrivateKeyPath(), Secrecy::kSecret);
}

}  // namespace tessaron::agent
