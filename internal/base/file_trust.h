// Whether a file or directory can be changed only by the agent's own user, and
// reading such a file so that what is read is what was checked.
//
// The agent runs as root and acts on what its configuration, its trusted key
// and its data directory say: a file there that another user can change would
// let that user make the agent act. A file or directory is trusted when it is
// owned by the process's effective user or by root and nobody else (group or
// others) may write it; a secret must not be readable by others either. A
// path is trusted when every directory from the root down to it is trusted
// too (a directory owned by root with the sticky bit, like /tmp, may be
// writable by all: others cannot replace what they do not own there), since
// whoever may change a directory may replace what it holds.
//
// Refusals read "insecure <file|directory|link> <path>: <what is wrong>
// (mode NNNN, owner <user>|group <group>)", naming the mode bits and the
// owner or group that make it so, and are of kind ErrUntrusted().
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tessaron::base {

enum class Secrecy {
  kPublic,  // may be read by anyone
  kSecret,  // must not be readable by group or others
};

// Kind of the refusals of this file (identity tests on an error chain).
const Error& ErrUntrusted();

// A trusted file, opened once: what is read from fd is what was checked.
struct TrustedFile {
  Fd fd;                 // read-only, close-on-exec
  struct stat info {};   // fstat of fd
  std::string resolved;  // the path with every link resolved, as it was walked
};

// Opens the file at path after checking, from the root down, every directory
// it is reached through. Symbolic links are resolved one component at a time:
// a link is followed only out of a trusted directory (in a directory others
// may write, only a link owned by root or the agent's user), and where it
// leads is walked and checked the same way; at most 40 links. The file itself
// is opened once with O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK (a FIFO does not
// hold the call) and checked with fstat on that descriptor: a regular file,
// trusted, and with kSecret not readable by group or others. A relative path
// is taken from the working directory.
//
// Errors: "open <path>: <reason>" (of kind ErrNotExist() when the file or a
// directory on the way is missing), "read <path>: Is a directory", "read
// <path>: not a regular file", and the refusals above.
// The path in a refusal is the one walked (links resolved), which names the
// directory or file at fault.
[[nodiscard]] Result<TrustedFile> OpenTrustedFile(const std::string& path, Secrecy secrecy);

// The whole content of the file at path, opened by OpenTrustedFile and read
// from that descriptor, with OpenTrustedFile's errors and those of ReadFile
// ("read <path>: ...").
[[nodiscard]] Result<std::string> ReadTrustedFile(const std::string& path, Secrecy secrecy);

// ReadTrustedFile whose errors other than refusals are wrapped as "<context>:
// <cause>"; a refusal is returned unchanged, as it names the path itself.
[[nodiscard]] Result<std::string> ReadTrustedFile(const std::string& path, Secrecy secrecy,
                                                  std::string_view context);

// OpenTrustedFile without keeping the file: its refusals (of kind
// ErrUntrusted()), and nothing otherwise, also when the file is missing or
// cannot be read (whoever reads it reports that).
[[nodiscard]] Status CheckTrustedFile(const std::string& path, Secrecy secrecy);

// Checks dir and every directory above it, from the root down, with links
// resolved as OpenTrustedFile does. What is missing from some point on is not
// checked (the agent makes it, with mode 0700); a component that is not a
// directory is left for whoever makes the directory to report. Errors: the
// refusals above.
[[nodiscard]] Status CheckTrustedDirectory(const std::string& dir);

// "insecure <what> <path>: owned by another user (mode NNNN, owner <name>)",
// from what stat said of it (the owner by name where the system knows one).
[[nodiscard]] Error OwnedByAnotherUser(std::string_view what, const std::string& path,
                                       const struct stat& st);

}  // namespace tessaron::base
