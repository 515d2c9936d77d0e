// The enrolled agent: its id, its key file and the request counter, kept in
// identity.json and agent.key in the data directory.
//
// identity.json is the indented JSON object
//   {
//     "agent_id": "...",
//     "private_key_path": "<data directory>/agent.key",
//     "request_counter": 0
//   }
// followed by a line feed, mode 0600. agent.key holds the PKCS #1 key in one PEM
// block labelled "RSA PRIVATE KEY", mode 0600.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/control/rsa_key.h"

namespace tessaron::control {

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kAgentKeyFile = "agent.key";

// The fields of identity.json.
struct IdentityRecord {
  std::string AgentID;
  std::string PrivateKeyPath;   // as joined at enrolment, not made absolute
  uint64_t RequestCounter = 0;  // the last value handed out; 0 right after enrolment
};

class Client;
class HttpClient;
struct TestPeer;

class Identity {
 public:
  Identity(IdentityRecord record, std::string identityPath)
      : record_(std::move(record)), identityPath_(std::move(identityPath)) {}
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& AgentID() const { return record_.AgentID; }
  const std::string& PrivateKeyPath() const { return record_.PrivateKeyPath; }
  uint64_t RequestCounter() const;

 private:
  friend class Client;
  friend base::Result<Client> NewClient(const config::Config&, std::shared_ptr<Identity>,
                                        std::string, HttpClient);
  friend base::Result<std::shared_ptr<Identity>> saveIdentity(const std::string&,
                                                              const std::string&, const EVP_PKEY*);
  friend struct TestPeer;

  // The key of PrivateKeyPath (cleaned), read once it has passed the checks
  // of base::OpenTrustedFile for a secret, wherever the path leads. Errors:
  // those checks' refusals unchanged; "read agent private key: <cause>"; "agent private key is not
  // a PKCS#1 RSA key" when the file's first PEM block is missing or not labelled exactly "RSA
  // PRIVATE KEY"; "parse agent private key: <cause>".
  [[nodiscard]] base::Result<PrivateKey> privateKey() const;

  // The next counter value, written to identity.json before it is returned.
  // "agent request counter is exhausted" at 2^64-1; a failed write ("save
  // identity: <cause>") leaves the counter as it was, in memory and on disk.
  // Thread-safe: concurrent calls get distinct values. The file's content is
  // flushed to stable storage before the rename, but not the rename itself:
  // this runs for every signed request, and a power cut can then at worst
  // bring back the previous whole file (a counter a few steps lower), never an
  // empty or broken one.
  [[nodiscard]] base::Result<uint64_t> nextCounter();

  // Writes identity.json; the caller holds mu_ or owns the record alone.
  // "save identity: <cause>" on failure.
  [[nodiscard]] base::Status saveLocked(
      base::Durability durability = base::Durability::kFileAndRename) const;

  mutable std::mutex mu_;  // guards RequestCounter and the writing of identity.json
  IdentityRecord record_;
  std::string identityPath_;  // the identity.json this record was read from or written to
};

// The stored identity of dataDirectory, read through base::ReadTrustedFile.
// Errors: the read error unchanged (a refusal of that check, or one of
// kind base::ErrNotExist() when identity.json or a directory on its path is
// missing), "parse identity: <cause>", "stored identity is incomplete" when
// agent_id or private_key_path is empty, "stored identity has an invalid agent
// id" when agent_id holds a control character. The key file is not opened.
[[nodiscard]] base::Result<std::shared_ptr<Identity>> LoadIdentity(
    const std::string& dataDirectory);

}  // namespace tessaron::control
