#include "internal/base/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "internal/base/path.h"

namespace tessaron::base {
namespace {

constexpr const char* kOtherOwner = "owned by another user";
constexpr const char* kWritable = "writable by other users";
constexpr const char* kReadable = "readable by other users";

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

Error insecure(const char* what, const std::string& path, const char* why) {
  return Error(std::string("insecure ") + what + " " + path + ": " + why);
}

// The absolute form of dir, cleaned of repeated separators and dot elements.
std::string absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return CleanPath(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(dir);
  return JoinPath(cwd, dir);
}

}  // namespace

Status CheckTrustedFile(const std::string& path, Secrecy secrecy) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!ownedByUs(st)) return Fail(insecure("file", path, kOtherOwner));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(insecure("file", path, kWritable));
  if (secrecy == Secrecy::kSecret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Fail(insecure("file", path, kReadable));
  }
  return {};
}

Status CheckTrustedDirectory(const std::string& dir) {
  const std::string full = absolute(dir);
  // "/", "/a", "/a/b", ... up to full itself.
  std::vector<std::string> chain{"/"};
  for (size_t slash = full.find('/', 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    chain.push_back(full.substr(0, slash));
  }
  if (full != "/") chain.push_back(full);
  for (const std::string& d : chain) {
    struct stat st {};
    // What does not exist yet is made by the agent itself, with mode 0700.
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (!ownedByUs(st)) return Fail(insecure("directory", d, kOtherOwner));
    const bool shared = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if (!shared && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(insecure("directory", d, kWritable));
    }
  }
  return {};
}

}  // namespace tessaron::base
