/*
 * Resolves a path component by component from "/" instead of leaving that to the kernel, looking
 * each name up relative to the descriptor of a directory that has already passed its check. The
 * walk function does this work for the public calls: it keeps the pending components in a queue
 * and the directories passed so far in a stack, and a link puts its target back at the front of
 * the queue. The public functions pick the kind of target and sort errors by whether they are of
 * kind ErrUntrusted().
 */
#include "internal/base/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <vector>

#include "internal/base/file.h"

namespace tessaron::base {
namespace {

constexpr const char* kOtherOwner = "owned by another user";
constexpr const char* kWritable = "writable by other users";
constexpr const char* kReadable = "readable by other users";
// As many as the kernel follows in one path.
constexpr int kMaxLinks = 40;

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // An id without an entry, or whose entry does not fit in buf, is shown as a number, so the
  // refusal still gets its text.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

// The permission bits as four octal digits, set-id and sticky bits included.
std::string modeText(mode_t mode) {
  char buf[8];
  // The mask leaves at most four octal digits, so buf has room to spare: 0100644 becomes "0644",
  // 0104620 becomes "4620".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

Error refusal(std::string_view what, const std::string& path, const char* why,
              const std::string& detail) {
  // CheckTrustedFile and the ReadTrustedFile that takes a context tell refusals from other errors
  // by this kind, not by the text.
  return Error::OfKind(
      "insecure " + std::string(what) + " " + path + ": " + why + " (" + detail + ")",
      ErrUntrusted());
}

// Refuses what st describes when others may change it (bits is the write or
// read bits for group and others), naming the group when only its bits make it so.
Status checkBits(std::string_view what, const std::string& path, const struct stat& st,
                 mode_t groupBit, mode_t otherBit, const char* why) {
  // The bit for others goes first: with 0666 the group is beside the point and only the mode is
  // shown, while 0664 also names the group.
  if ((st.st_mode & otherBit) != 0) {
    return Fail(refusal(what, path, why, "mode " + modeText(st.st_mode)));
  }
  if ((st.st_mode & groupBit) != 0) {
    return Fail(refusal(what, path, why,
                        "mode " + modeText(st.st_mode) + ", group " + groupName(st.st_gid)));
  }
  return {};
}

// A directory others may write without being able to replace what is ours:
// root's, with the sticky bit (like /tmp).
bool sharedSticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0; }

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Status checkDirectory(const std::string& path, const struct stat& st) {
  // The owner comes before the mode, since an owner can change the mode at will. This also keeps a
  // sticky directory of another user from reaching the exemption below.
  if (!ownedByUs(st)) return Fail(OwnedByAnotherUser("directory", path, st));
  if (sharedSticky(st)) return {};
  return checkBits("directory", path, st, S_IWGRP, S_IWOTH, kWritable);
}

Status checkFile(const std::string& path, const struct stat& st, Secrecy secrecy) {
  if (!ownedByUs(st)) return Fail(OwnedByAnotherUser("file", path, st));
  TESSARON_TRY(checkBits("file", path, st, S_IWGRP, S_IWOTH, kWritable));
  if (secrecy == Secrecy::kSecret) {
    // Comes after the write check, so a secret with mode 0666 is reported as writable, not as
    // readable.
    TESSARON_TRY(checkBits("file", path, st, S_IRGRP, S_IROTH, kReadable));
  }
  return {};
}

// The components of path, in order; empty ones and "." dropped.
std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  // Running up to and including size() is harmless, as substr accepts that start and yields an
  // empty part, which is dropped. "/a//./b/" gives "a", "b"; ".." is kept for walk to handle.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

enum class Target { kFile, kDirectory };

// The directories walked so far, from "/" down: their descriptors (O_PATH),
// their fstat and their names below "/".
struct Walk {
  // fds and infos hold one entry more than names, because "/" has no name. pop must therefore not
  // be called when only the root is left.
  std::vector<Fd> fds;
  std::vector<struct stat> infos;
  std::vector<std::string> names;

  [[nodiscard]] std::string pathOf(const std::string& name) const {
    std::string out;
    for (const auto& n : names) out += "/" + n;
    return out + "/" + name;
  }
  void pop() {
    fds.pop_back();
    infos.pop_back();
    names.pop_back();
  }
};

Result<Fd> openPath(int at, const char* name, const std::string& shown) {
  int fd;
  do {
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH and without it, a link would be opened
    // as itself rather than fail. O_PATH also spares the need for read permission on the
    // directory.
    fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", shown, errno));
  return Fd(fd);
}

// Walks path from "/" as described in file_trust.h. With Target::kFile the
// result holds the opened last component; with kDirectory it holds nothing,
// and a missing or non-directory component ends the walk without error.
Result<TrustedFile> walk(const std::string& path, Target target, Secrecy secrecy) {
  std::string full = path;
  // With working directory /srv, "x/y" becomes "/srv/x/y", so the directories above the working
  // directory are checked too.
  if (full.empty() || full.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(ErrnoError("getcwd", errno));
    full = std::string(cwd) + "/" + full;
  }
  std::deque<std::string> parts = componentsOf(full);
  Walk w;
  // Also used for absolute links, so it must clear all three stacks together; infos.back() has to
  // describe the directory behind fds.back().
  auto resetToRoot = [&]() -> Status {
    w = Walk{};
    TESSARON_ASSIGN_OR_RETURN(Fd root, openPath(AT_FDCWD, "/", path));
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return Fail(ErrnoError("stat", "/", errno));
    TESSARON_TRY(checkDirectory("/", st));
    w.fds.push_back(std::move(root));
    w.infos.push_back(st);
    return {};
  };
  TESSARON_TRY(resetToRoot());
  int links = 0;
  while (!parts.empty()) {
    const std::string name = std::move(parts.front());
    parts.pop_front();
    if (name == "..") {
      // Goes back to the parent as walked, whose descriptor is still held, so it needs no new
      // check. At "/" it stays there, as the kernel does.
      if (w.fds.size() > 1) w.pop();
      continue;
    }
    const int at = w.fds.back().get();
    const std::string here = w.pathOf(name);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // Every directory above the missing name has passed its check by now, which is all a
      // directory walk promises.
      if (target == Target::kDirectory && (err == ENOENT || err == ENOTDIR)) return TrustedFile{};
      return Fail(ErrnoError("open", path, err));
    }
    if (S_ISLNK(st.st_mode)) {
      // In a directory that others may write, they may have made the link.
      if (othersMayWrite(w.infos.back()) && !ownedByUs(st)) {
        return Fail(OwnedByAnotherUser("link", here, st));
      }
      // Counted over the whole walk and not reset by an absolute link, so a link to itself ends
      // here: 40 are followed, the 41st gives ELOOP.
      if (++links > kMaxLinks) return Fail(ErrnoError("open", path, ELOOP));
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(at, name.c_str(), buf, sizeof buf);
      if (n < 0) return Fail(ErrnoError("readlink", here, errno));
      // readlinkat cuts a long target without an error, so a full buffer cannot be told from a
      // shortened one.
      if (static_cast<size_t>(n) >= sizeof buf)
        return Fail(ErrnoError("readlink", here, ENAMETOOLONG));
      const std::string_view linkTarget(buf, static_cast<size_t>(n));
      std::deque<std::string> more = componentsOf(linkTarget);
      // The target goes before what is still pending: with "folder" leading to "../real", the rest
      // "target" becomes "..", "real", "target". The link's own name was not pushed, so a relative
      // target starts in the directory that holds the link.
      parts.insert(parts.begin(), more.begin(), more.end());
      if (!linkTarget.empty() && linkTarget.front() == '/') TESSARON_TRY(resetToRoot());
      continue;
    }
    // A link in last place does not get here, as its target has refilled parts. A directory does,
    // and is turned away after the open.
    if (parts.empty() && target == Target::kFile) {
      int fd;
      do {
        // O_NOFOLLOW makes the open fail if a link has taken the name's place since fstatat.
        // O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return Fail(ErrnoError("open", path, errno));
      TrustedFile file{.fd = Fd(fd), .info = {}, .resolved = here};
      // Judged by the descriptor, not by st, which may describe a file that has since been
      // replaced.
      if (::fstat(file.fd.get(), &file.info) != 0) return Fail(ErrnoError("stat", path, errno));
      if (S_ISDIR(file.info.st_mode)) return Fail(ErrnoError("read", path, EISDIR));
      if (!S_ISREG(file.info.st_mode)) {
        return Fail(Error::Wrap("read " + path, Error("not a regular file")));
      }
      TESSARON_TRY(checkFile(here, file.info, secrecy));
      return file;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (target == Target::kDirectory) return TrustedFile{};
      return Fail(ErrnoError("open", path, ENOTDIR));
    }
    TESSARON_ASSIGN_OR_RETURN(Fd dir, openPath(at, name.c_str(), path));
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return Fail(ErrnoError("stat", here, errno));
    TESSARON_TRY(checkDirectory(here, info));
    // Pushed only after checkDirectory has passed, so the stacks hold nothing but checked
    // directories.
    w.fds.push_back(std::move(dir));
    w.infos.push_back(info);
    w.names.push_back(name);
  }
  // Reached when no name is left to open, as with "/" or a path ending in "..".
  if (target == Target::kFile) return Fail(ErrnoError("read", path, EISDIR));
  return TrustedFile{};
}

}  // namespace

const Error& ErrUntrusted() {
  // One object for the whole process, built on first use, because Is() tests identity.
  static const Error kind("not trusted");
  return kind;
}

Error OwnedByAnotherUser(std::string_view what, const std::string& path, const struct stat& st) {
  return refusal(what, path, kOtherOwner,
                 "mode " + modeText(st.st_mode) + ", owner " + userName(st.st_uid));
}

Result<TrustedFile> OpenTrustedFile(const std::string& path, Secrecy secrecy) {
  return walk(path, Target::kFile, secrecy);
}

Result<std::string> ReadTrustedFile(const std::string& path, Secrecy secrecy) {
  TESSARON_ASSIGN_OR_RETURN(TrustedFile file, OpenTrustedFile(path, secrecy));
  return ReadOpenFile(file.fd.get(), file.info, path);
}

Result<std::string> ReadTrustedFile(const std::string& path, Secrecy secrecy,
                                    std::string_view context) {
  auto text = ReadTrustedFile(path, secrecy);
  if (!text && !text.error().Is(ErrUntrusted())) return Fail(Error::Wrap(context, text.error()));
  return text;
}

Status CheckTrustedFile(const std::string& path, Secrecy secrecy) {
  // Only a refusal counts here: a file that is missing or cannot be read is
  // reported, with its own words, by whoever reads it.
  auto file = OpenTrustedFile(path, secrecy);
  if (!file && file.error().Is(ErrUntrusted())) return Fail(file.error());
  return {};
}

Status CheckTrustedDirectory(const std::string& dir) {
  // Secrecy matters only to checkFile, which a directory walk does not reach, so kPublic has no
  // effect here.
  TESSARON_TRY(walk(dir, Target::kDirectory, Secrecy::kPublic));
  return {};
}

}  // namespace tessaron::base
