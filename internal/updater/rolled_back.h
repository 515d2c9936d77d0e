// The release that the rollback helper moved aside. When a freshly swapped-in
// release keeps failing before it reaches the control plane, the helper keeps
// it as "<executable>.failed" and moves ".previous" back; the old agent would
// then fetch the same release again, swap it in and exit, and the helper would
// move it aside once more, without end. The update check asks here first and
// leaves such a release alone. Package-internal.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/logger.h"

namespace tessaron::updater {

class RolledBackRelease {
 public:
  // logger may be null; nothing is logged then.
  explicit RolledBackRelease(std::shared_ptr<const base::Logger> logger);

  // Whether the artifact that the manifest describes with digest (hexadecimal,
  // white space around it and letter case ignored) has the content of
  // executable + ".failed". A missing file means no. The first time a version
  // is found rolled back (since the file's content last changed), logs
  // "Tessaron update <version> was rolled back on this machine; not applying
  // it". The file's digest is remembered with its device, inode, size and
  // modification time, and computed again only when one of them changes.
  // Errors carry the failing call and the path: "open <path>: <reason>",
  // "stat <path>: <reason>", "read <path>: <reason>", "read <path>: not a
  // regular file". One thread at a time.
  [[nodiscard]] base::Result<bool> IsRolledBack(const std::string& executable,
                                                std::string_view version, std::string_view digest);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Identity& other) const;
  };

  // The lower-case hexadecimal SHA-256 of the file at path, from memory when
  // its identity has not changed; nullopt when there is no such file.
  [[nodiscard]] base::Result<std::optional<std::string>> digestOf(const std::string& path);

  std::shared_ptr<const base::Logger> logger_;
  std::optional<Identity> identity_;  // of the file whose digest is digest_
  std::string digest_;
  // The versions logged as rolled back since the file's content last changed.
  std::set<std::string, std::less<>> logged_;
};

}  // namespace tessaron::updater
