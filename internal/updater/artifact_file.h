// A downloaded artifact on its way to the staging directory: a file in that
// directory that takes the body as it arrives, with the SHA-256 of what it
// holds, so that the artifact never has to be held in memory and no file under
// a staged name exists before it has passed its checks. Package-internal.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/control/http_client.h"
#include "internal/signing/openssl.h"
#include "internal/signing/verifier.h"

namespace tessaron::updater {

// The kind of file ArtifactFile::New makes.
enum class StagingFile {
  // An unnamed file where the file system supports one, else a named one.
  kUnnamedWherePossible,
  // A named file at once, as on a file system without unnamed files.
  kNamed,
};

class ArtifactFile final : public control::BodySink {
 public:
  // A new file (mode 0700) in directory, which must exist. An unnamed file
  // (O_TMPFILE) leaves nothing behind whatever happens to the process; where
  // the file system has none (NFS, CIFS, vfat, 9p, some FUSE), the file is
  // created exclusively under a new name "tessaron-<stamp>.partial" in
  // directory, without following a link, and removed again when the
  // ArtifactFile goes before Link; such files left by an earlier process
  // (cut short by a crash) are removed first. Errors carry the failing call
  // and the directory or name ("open <path>: <reason>").
  [[nodiscard]] static base::Result<ArtifactFile> New(
      const std::string& directory, StagingFile kind = StagingFile::kUnnamedWherePossible);

  ArtifactFile(ArtifactFile&& other) noexcept;
  ArtifactFile& operator=(ArtifactFile&& other) noexcept;
  ArtifactFile(const ArtifactFile&) = delete;
  ArtifactFile& operator=(const ArtifactFile&) = delete;
  ~ArtifactFile() override;

  // Appends bytes to the file and to the digest.
  [[nodiscard]] base::Status Write(std::string_view bytes) override;
  // Empties the file and starts the digest afresh.
  [[nodiscard]] base::Status Restart() override;

  // The SHA-256 of the bytes written since creation or the last Restart.
  [[nodiscard]] base::Result<signing::Sha256Digest> Digest() const;

  // Flushes the file to stable storage and gives it the name path, which must
  // not exist and must lie on the same file system; a named file loses its
  // own name, and from then on path is the caller's to remove. Errors carry
  // the failing call; the file stays as it was.
  [[nodiscard]] base::Status Link(const std::string& path);

 private:
  ArtifactFile(base::Fd fd, std::string name, std::string path,
               signing::OpenSslPtr<EVP_MD_CTX> hash);
  void removeName();

  base::Fd fd_;
  std::string name_;  // for messages: the path, or "<directory> (unnamed file)"
  std::string path_;  // the named file's path while it is ours; empty otherwise
  signing::OpenSslPtr<EVP_MD_CTX> hash_;
};

// A new name for a file in the staging directory: "tessaron-" and the time in
// nanoseconds.
[[nodiscard]] std::string newStagedName();

}  // namespace tessaron::updater
