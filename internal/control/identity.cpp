#include "internal/control/identity.h"
#include "internal/control/identity_internal.h"

#include <limits>

#include <openssl/crypto.h>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/base/file_trust.h"
#include "internal/base/path.h"
#include "internal/base/pem.h"
#include "internal/control/file_io.h"
#include "internal/model/json.h"

namespace tessaron::model::json {
template <>
struct Fields<control::IdentityRecord> {
  using R = control::IdentityRecord;
  static constexpr auto kList =
      std::make_tuple(Field("agent_id", &R::AgentID), Field("private_key_path", &R::PrivateKeyPath),
                      Field("request_counter", &R::RequestCounter));
};
}  // namespace tessaron::model::json

namespace tessaron::control {

bool validAgentID(std::string_view id) {
  for (char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

uint64_t Identity::RequestCounter() const {
  std::lock_guard lock(mu_);
  return record_.RequestCounter;
}

base::Result<PrivateKey> Identity::privateKey() const {
  // The path comes from identity.json: checked like agent.key, wherever it leads.
  TESSARON_ASSIGN_OR_RETURN(
      std::string text, base::ReadTrustedFile(base::CleanPath(record_.PrivateKeyPath),
                                              base::Secrecy::kSecret, "read agent private key"));
  std::vector<base::PemBlock> blocks = base::PemBlocks(text);
  if (blocks.empty() || blocks.front().label != kAgentKeyLabel) {
    return base::Fail("agent private key is not a PKCS#1 RSA key");
  }
  auto key = parsePkcs1PrivateKey(blocks.front().bytes);
  if (!key) return base::Fail(base::Error::Wrap("parse agent private key", key.error()));
  return std::move(*key);
}

base::Result<uint64_t> Identity::nextCounter() {
  std::lock_guard lock(mu_);
  if (record_.RequestCounter == std::numeric_limits<uint64_t>::max()) {
    return base::Fail("agent request counter is exhausted");
  }
  ++record_.RequestCounter;
  if (auto saved = saveLocked(base::Durability::kFile); !saved) {
    --record_.RequestCounter;
    return std::unexpected(saved.error());
  }
  return record_.RequestCounter;
}

base::Status Identity::saveLocked(base::Durability durability) const {
  auto text = model::json::EncodeIndent(record_);
  if (!text) return base::Fail(base::Error::Wrap("save identity", text.error()));
  *text += '\n';
  if (auto written =
          base::AtomicWrite(identityPath_, *text, 0600, base::ParentDirs::kExisting, durability);
      !written) {
    return base::Fail(base::Error::Wrap("save identity", written.error()));
  }
  return {};
}

base::Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& dataDirectory) {
  const std::string path = base::JoinPath(dataDirectory, kIdentityFile);
  TESSARON_ASSIGN_OR_RETURN(std::string text, base::ReadTrustedFile(path, base::Secrecy::kPublic));
  auto record = model::json::Decode<IdentityRecord>(text);
  if (!record) return base::Fail(base::Error::Wrap("parse identity", record.error()));
  if (record->AgentID.empty() || record->PrivateKeyPath.empty())
    return base::Fail("stored identity is incomplete");
  if (!validAgentID(record->AgentID)) return base::Fail("stored identity has an invalid agent id");
  return std::make_shared<Identity>(std::move(*record), path);
}

base::Result<std::shared_ptr<Identity>> saveIdentity(const std::string& dataDirectory,
                                                     const std::string& agentID,
                                                     const EVP_PKEY* key) {
  TESSARON_TRY(base::MakeDirectories(dataDirectory, 0700));
  const std::string keyPath = base::JoinPath(dataDirectory, kAgentKeyFile);
  const std::string identityPath = base::JoinPath(dataDirectory, kIdentityFile);
  auto pem = encodePrivateKeyPem(key);
  if (!pem) return base::Fail(base::Error::Wrap("save private key", pem.error()));
  auto written = base::AtomicWrite(keyPath, *pem, 0600, base::ParentDirs::kExisting);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!written) return base::Fail(base::Error::Wrap("save private key", written.error()));
  auto identity = std::make_shared<Identity>(IdentityRecord{agentID, keyPath, 0}, identityPath);
  TESSARON_TRY(identity->saveLocked());
  return identity;
}

}  // namespace tessaron::control
