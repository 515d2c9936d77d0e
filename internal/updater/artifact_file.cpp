#include "internal/updater/artifact_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/base/path.h"

namespace tessaron::updater {
namespace {

bool startDigest(EVP_MD_CTX* hash) { return EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) == 1; }

// What open reports for O_TMPFILE on a file system without unnamed files, and
// on kernels before 3.11 (which read the flag as O_DIRECTORY alone).
bool unnamedFilesUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR; }

constexpr std::string_view kPartialSuffix = ".partial";

// Removes the named files that a download cut short by a crash or a power
// loss left in directory: only one agent stages there (it holds the data
// directory's lock), so none of them is in use. Best effort: what cannot be
// listed or removed stays, and costs only disk space.
void removeAbandonedPartials(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.starts_with("tessaron-") && name.ends_with(kPartialSuffix)) {
      (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

std::string newStagedName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "tessaron-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

ArtifactFile::ArtifactFile(base::Fd fd, std::string name, std::string path,
                           signing::OpenSslPtr<EVP_MD_CTX> hash)
    : fd_(std::move(fd)), name_(std::move(name)), path_(std::move(path)), hash_(std::move(hash)) {}

ArtifactFile::ArtifactFile(ArtifactFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      path_(std::exchange(other.path_, {})),
      hash_(std::move(other.hash_)) {}

ArtifactFile& ArtifactFile::operator=(ArtifactFile&& other) noexcept {
  if (this != &other) {
    removeName();
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    path_ = std::exchange(other.path_, {});
    hash_ = std::move(other.hash_);
  }
  return *this;
}

ArtifactFile::~ArtifactFile() { removeName(); }

void ArtifactFile::removeName() {
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

base::Result<ArtifactFile> ArtifactFile::New(const std::string& directory, StagingFile kind) {
  signing::OpenSslPtr<EVP_MD_CTX> hash(EVP_MD_CTX_new());
  if (!hash || !startDigest(hash.get())) return base::Fail(signing::OpenSslError("SHA-256"));
  if (kind == StagingFile::kUnnamedWherePossible) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    if (fd >= 0) {
      return ArtifactFile(base::Fd(fd), directory + " (unnamed file)", "", std::move(hash));
    }
    if (!unnamedFilesUnsupported(errno)) {
      return base::Fail(base::ErrnoError("open", directory, errno));
    }
  }
  // O_EXCL never follows a link and never opens a file that was already there;
  // O_NOFOLLOW says the same for a reader of this code.
  removeAbandonedPartials(directory);
  const std::string path = base::JoinPath(directory, newStagedName() + std::string(kPartialSuffix));
  TESSARON_ASSIGN_OR_RETURN(base::Fd fd,
                            base::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0700));
  return ArtifactFile(std::move(fd), path, path, std::move(hash));
}

base::Status ArtifactFile::Write(std::string_view bytes) {
  TESSARON_TRY(base::WriteAll(fd_.get(), bytes, name_));
  if (EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size()) != 1) {
    return base::Fail(signing::OpenSslError("SHA-256"));
  }
  return {};
}

base::Status ArtifactFile::Restart() {
  if (::ftruncate(fd_.get(), 0) != 0) return base::Fail(base::ErrnoError("truncate", name_, errno));
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return base::Fail(base::ErrnoError("seek", name_, errno));
  }
  if (!startDigest(hash_.get())) return base::Fail(signing::OpenSslError("SHA-256"));
  return {};
}

base::Result<signing::Sha256Digest> ArtifactFile::Digest() const {
  // A copy is finished, so that the running digest stays usable.
  signing::OpenSslPtr<EVP_MD_CTX> copy(EVP_MD_CTX_new());
  signing::Sha256Digest digest{};
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), hash_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return base::Fail(signing::OpenSslError("SHA-256"));
  }
  return digest;
}

base::Status ArtifactFile::Link(const std::string& path) {
  if (::fsync(fd_.get()) != 0) return base::Fail(base::ErrnoError("sync", name_, errno));
  if (!path_.empty()) {
    // File systems without unnamed files often have no hard links either
    // (vfat), so the named file is renamed; path is a new name in the same
    // directory that only this process writes to.
    if (::rename(path_.c_str(), path.c_str()) != 0) {
      return base::Fail(base::ErrnoError("rename " + path_, path, errno));
    }
    path_.clear();
    return {};
  }
  // Linking the descriptor's /proc entry needs no privilege, unlike AT_EMPTY_PATH.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return base::Fail(base::ErrnoError("link", path, errno));
  }
  return {};
}

}  // namespace tessaron::updater
