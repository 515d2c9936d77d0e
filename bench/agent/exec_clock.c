// The moment a program is started, taken for bench/agent: run as
//
//   exec_clock STAMP_FILE PROGRAM [ARG...]
//
// it writes to STAMP_FILE the nanoseconds of CLOCK_MONOTONIC (the clock of
// Python's time.monotonic()) read just before it replaces itself with PROGRAM
// (execv, same process). A figure taken from that stamp leaves out the cost of
// creating the process, which belongs to whoever starts the agent (here a
// Python test rig), and keeps the exec itself: mapping the executable and, for
// a dynamic one, loading its libraries.
//
// Built by bench/agent/startup.py with the system's C compiler.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: exec_clock STAMP_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  int fd = open(argv[1], O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(argv[1]);
    return 127;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[32];
  int n = snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (write(fd, line, (size_t)n) != n) {
    perror(argv[1]);
    return 127;
  }
  close(fd);
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
