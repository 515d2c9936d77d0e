// Moments of a start-up, taken inside the process for bench/agent: loaded with
// LD_PRELOAD into `tessaron run`, it appends one line "<name> <wall> <cpu>"
// per moment to the file named by TESSARON_BENCH_STAMPS: nanoseconds of
// CLOCK_MONOTONIC (the clock of Python's time.monotonic()) and of the
// process's CPU time so far (CLOCK_PROCESS_CPUTIME_ID), which on a busy
// machine leaves out the waits for a processor:
//
//  - "start": the executable's entry calls __libc_start_main; the dynamic
//    loader has mapped and relocated every shared library and run their
//    constructors;
//  - "main": main is entered; the executable's own constructors have run;
//  - "connect": the process's first connect() is called.
//
// Built by bench/agent/startup.py with the system's C compiler.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*main_function)(int, char**, char**);
typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void),
                              void (*)(void), void*);
typedef int (*connect_function)(int, const struct sockaddr*, socklen_t);

static main_function real_main;

static long long nanoseconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void stamp(const char* name) {
  long long wall = nanoseconds(CLOCK_MONOTONIC);
  long long cpu = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  const char* path = getenv("TESSARON_BENCH_STAMPS");
  if (path == NULL) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%s %lld %lld\n", name, wall, cpu);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One short write to a file opened for appending: a line is never split.
  if (write(fd, line, (size_t)n) != n) {
  }
  close(fd);
}

static int stamped_main(int argc, char** argv, char** envp) {
  stamp("main");
  return real_main(argc, argv, envp);
}

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  stamp("start");
  real_main = main;
  start_function real = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
  return real(stamped_main, argc, argv, init, fini, rtld_fini, stack_end);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  static atomic_int calls;
  if (atomic_fetch_add(&calls, 1) == 0) stamp("connect");
  static connect_function real;
  if (real == NULL) real = (connect_function)dlsym(RTLD_NEXT, "connect");
  return real(fd, address, length);
}
