/*
 * Tells whether an offered release has the same SHA-256 as the file kept beside the executable
 * under the suffix ".failed". IsRolledBack gets that file's digest from digestOf, which hashes the
 * file or, while its identity is unchanged, answers from memory. The identity, the digest and the
 * set of logged versions are kept in the object between calls and have to stay in step.
 */
#include "internal/updater/rolled_back.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/signing/openssl.h"

namespace tessaron::updater {

// The inode number is unique only within one file system, so the device counts too. Comparing
// nanoseconds lets a rewrite within the same second show.
bool RolledBackRelease::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

RolledBackRelease::RolledBackRelease(std::shared_ptr<const base::Logger> logger)
    : logger_(std::move(logger)) {}

base::Result<std::optional<std::string>> RolledBackRelease::digestOf(const std::string& path) {
  // Without O_NONBLOCK a FIFO under that name would hold the check until a
  // writer came.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    // Forgetting everything here means that a file appearing later is hashed afresh and its
    // versions are logged again.
    identity_.reset();
    digest_.clear();
    logged_.clear();
    return std::nullopt;
  }
  if (raw < 0) return base::Fail(base::ErrnoError("open", path, errno));
  const base::Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail("read " + path + ": not a regular file");
  // Taken from the open descriptor before the first read, so it describes the file being hashed
  // even if the name is replaced meanwhile.
  const Identity identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  if (identity_ == identity) return digest_;

  // The file may be as large as a release: it is read in pieces, and only
  // when it changed, not at every check.
  signing::OpenSslPtr<EVP_MD_CTX> hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(signing::OpenSslError("SHA-256"));
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
      return base::Fail(signing::OpenSslError("SHA-256"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(hash.get(), digest, &size) != 1) {
    return base::Fail(signing::OpenSslError("SHA-256"));
  }
  std::string hex = base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
  // Must precede the assignment to digest_. A file that was only touched hashes to the same text
  // and keeps its logged versions. The members change only after a complete hash, so a failed read
  // leaves the old identity and digest paired.
  if (hex != digest_) logged_.clear();
  identity_ = identity;
  digest_ = std::move(hex);
  return digest_;
}

base::Result<bool> RolledBackRelease::IsRolledBack(const std::string& executable,
                                                   std::string_view version,
                                                   std::string_view digest) {
  TESSARON_ASSIGN_OR_RETURN(const std::optional<std::string> failed,
                            digestOf(executable + ".failed"));
  if (!failed || !base::EqualFoldAscii(base::TrimSpace(digest), *failed)) return false;
  // emplace reports true only for a version not yet in the set, which limits the message to one
  // per version.
  if (logger_ && logged_.emplace(version).second) {
    logger_->Log("Tessaron update " + std::string(version) +
                 " was rolled back on this machine; not applying it");
  }
  return true;
}

}  // namespace tessaron::updater
