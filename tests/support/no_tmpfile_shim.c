// A file system without unnamed files, for the end-to-end tests of the update
// staging: loaded with LD_PRELOAD, it makes open and openat with O_TMPFILE fail
// with EOPNOTSUPP, as NFS, CIFS, vfat, 9p and some FUSE file systems do, and
// passes every other call on. Each refusal appends the directory's path and a
// line feed to the file named by TESSARON_NO_TMPFILE_LOG (when set), so that a
// test can tell that the shim was in effect.
//
// Built by the tests through tests/e2e/preload_support.py.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_call)(const char*, int, ...);
typedef int (*openat_call)(int, const char*, int, ...);

static int refuse(const char* path) {
  const char* log = getenv("TESSARON_NO_TMPFILE_LOG");
  if (log != NULL) {
    open_call real = (open_call)dlsym(RTLD_NEXT, "open");
    int fd = real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write, so that lines of several threads never mix.
      size_t n = strlen(path);
      char* line = malloc(n + 1);
      if (line != NULL) {
        memcpy(line, path, n);
        line[n] = '\n';
        (void)!write(fd, line, n + 1);
        free(line);
      }
      close(fd);
    }
  }
  errno = EOPNOTSUPP;
  return -1;
}

static int unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument, which is there only with O_CREAT or O_TMPFILE.
static mode_t mode_argument(int flags, va_list ap) {
  return (flags & O_CREAT) || unnamed(flags) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  if (unnamed(flags)) return refuse(path);
  return ((open_call)dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  if (unnamed(flags)) return refuse(path);
  return ((open_call)dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  if (unnamed(flags)) return refuse(path);
  return ((openat_call)dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  if (unnamed(flags)) return refuse(path);
  return ((openat_call)dlsym(RTLD_NEXT, "openat64"))(dir, path, flags, mode);
}
