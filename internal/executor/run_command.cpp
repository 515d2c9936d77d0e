#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "internal/base/fd.h"
#include "internal/executor/command.h"
#include "internal/executor/drain.h"

namespace tessaron::executor {

namespace {

using Clock = std::chrono::steady_clock;

// What one read takes while the buffer has room.
constexpr std::size_t kChunk = 64 * 1024;
// The pipe is widened to this (when the system allows) so that a chatty
// script and the agent wake each other up less often.
constexpr int kPipeSize = 1 << 20;
// Bytes moved per wake-up before the context and the child are looked at
// again.
constexpr std::size_t kBytesPerWake = 2 << 20;
// What one splice to the null device takes: all that the widened pipe can
// hold, so that one call empties it. The kernel's work per page is the same
// however the pages are grouped; smaller calls only add system calls (with
// 16 KiB calls they were most of the agent's CPU for a flooding script). The
// pipe is locked for the whole call, but a paced drain meets a writer that
// has had kPace to write, and freeing even a full pipe's pages is quick.
constexpr std::size_t kDiscardChunk = kPipeSize;
// How often the child is looked at when the kernel gives no pidfd.
constexpr std::chrono::milliseconds kReapPoll{10};
// How long the output is still collected after the caller's context ended,
// for the processes the script left behind that still hold the pipe. They
// are not signalled and may run on for as long as they like; the agent, asked
// to stop, does not wait for them.
constexpr std::chrono::milliseconds kHoldersGrace{500};
// The same after the step's own time limit: long enough for a background job
// that is finishing to write its last lines, short enough that a daemon the
// script started cannot hold the agent (no heartbeat, no scan) for as long as
// it lives.
constexpr std::chrono::seconds kHoldersAfterLimit{1};

// Moves what the pipe holds straight into the buffer; bytes past the limit go
// to the null device by splice(), so draining them costs no copy into the agent.
class OutputPump {
 public:
  OutputPump(base::Fd pipe, limitedBuffer& out) : pipe_(std::move(pipe)), out_(out) {}

  [[nodiscard]] bool open() const { return pipe_.valid(); }
  [[nodiscard]] int fd() const { return pipe_.get(); }
  // Stops collecting: what the pipe still holds, or gets later, is dropped.
  void close() { pipe_.Reset(); }

  // Moves what is there, up to kBytesPerWake; returns the number of bytes
  // moved.
  std::size_t pump() {
    std::size_t moved = 0;
    while (moved < kBytesPerWake && pipe_.valid()) {
      if (!transfer(moved)) break;
    }
    return moved;
  }

 private:
  // One transfer; closes the pipe at end of file or on a read error. False
  // when nothing more can be moved now.
  bool transfer(std::size_t& moved) {
    ssize_t n;
    if (out_.full() && spliceWorks_) {
      n = discard();
    } else if (!out_.full()) {
      n = out_.readFrom(pipe_.get(), kChunk);
    } else {
      // No splice to the null device: read and drop.
      if (!scratch_) scratch_ = std::make_unique<char[]>(kChunk);
      n = ::read(pipe_.get(), scratch_.get(), kChunk);
      if (n > 0) out_.discard(static_cast<std::size_t>(n));
    }
    if (n > 0) {
      moved += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n == 0 || errno != EAGAIN) pipe_.Reset();
    return false;
  }

  ssize_t discard() {
    if (!sink_) {
      auto sink = base::OpenFile("/dev/null", O_WRONLY);
      if (!sink) return fallBack();
      sink_ = std::move(*sink);
    }
    ssize_t n =
        ::splice(pipe_.get(), nullptr, sink_.get(), nullptr, kDiscardChunk, SPLICE_F_NONBLOCK);
    if (n > 0) out_.discard(static_cast<std::size_t>(n));
    if (n < 0 && errno == EINVAL) return fallBack();
    return n;
  }

  // Treated like an interrupted call: the next transfer reads instead.
  ssize_t fallBack() {
    spliceWorks_ = false;
    errno = EINTR;
    return -1;
  }

  base::Fd pipe_;
  limitedBuffer& out_;
  std::unique_ptr<char[]> scratch_;
  base::Fd sink_;
  bool spliceWorks_ = true;
};

timespec asTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, {})).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Waits for the process and the pipe together on one thread: the pipe is
// drained as data comes, the process is reaped when its pidfd says it ended,
// and it is killed as soon as the step's context ends. Once the step's context
// has ended the pipe is given kHoldersAfterLimit more to reach its end, once
// the caller's context has ended kHoldersGrace (whichever is over first).
// Returns the process's status once it has been reaped and the pipe has
// reached its end; an error when the wait for the pipe was given up or poll
// failed (the process is then left to its owner to kill and reap).
base::Result<platform::ExitStatus> supervise(const base::Context& stepCtx,
                                             const base::Context& caller,
                                             platform::Process& process, OutputPump& pump) {
  // Each context's descriptor stays readable once it has ended, so it is
  // watched only until that has been acted on.
  bool stepEnded = false;
  bool callerEnded = false;
  bool abandoned = false;
  // When the pipe is given up, and the context whose end set that time.
  std::optional<Clock::time_point> giveUpAt;
  const base::Context* giveUpReason = nullptr;
  auto giveUpBy = [&](Clock::time_point at, const base::Context& why) {
    if (giveUpAt && *giveUpAt <= at) return;
    giveUpAt = at;
    giveUpReason = &why;
  };
  Drain mode = Drain::kOnData;
  while (pump.open() || !process.Reaped()) {
    // The step's context is watched even after the interpreter has been
    // reaped: an interpreter that exited (even with 0) while a background job
    // still holds the pipe must not leave the wait without its time limit.
    if (!stepEnded && stepCtx.Done()) {
      stepEnded = true;
      process.Kill();  // does nothing once the interpreter has been reaped
      giveUpBy(Clock::now() + kHoldersAfterLimit, stepCtx);
    }
    if (!callerEnded && caller.Done()) {
      callerEnded = true;
      giveUpBy(Clock::now() + kHoldersGrace, caller);
    }
    if (giveUpAt && pump.open() && Clock::now() >= *giveUpAt) {
      pump.close();
      abandoned = true;
      continue;
    }
    const bool running = !process.Reaped();

    pollfd fds[4];
    nfds_t count = 0;
    int outIdx = -1, exitIdx = -1;
    if (pump.open() && mode == Drain::kOnData) {
      outIdx = static_cast<int>(count);
      fds[count++] = pollfd{pump.fd(), POLLIN, 0};
    }
    if (running && process.ExitFd() >= 0) {
      exitIdx = static_cast<int>(count);
      fds[count++] = pollfd{process.ExitFd(), POLLIN, 0};
    }
    if (!stepEnded) fds[count++] = pollfd{stepCtx.Fd(), POLLIN, 0};
    if (!callerEnded) fds[count++] = pollfd{caller.Fd(), POLLIN, 0};

    std::optional<Clock::duration> wait;
    auto waitAtMost = [&wait](Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
    if (pump.open() && mode == Drain::kPaced) waitAtMost(kPace);
    if (running && process.ExitFd() < 0) waitAtMost(kReapPoll);
    if (giveUpAt && pump.open()) waitAtMost(*giveUpAt - Clock::now());
    timespec pause = asTimespec(wait.value_or(Clock::duration::zero()));

    if (::ppoll(fds, count, wait ? &pause : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    if (pump.open() && (mode == Drain::kPaced || (outIdx >= 0 && fds[outIdx].revents != 0))) {
      mode = nextDrain(pump.pump());
    }
    if (running && (exitIdx < 0 || fds[exitIdx].revents != 0)) process.TryWait();
  }
  if (abandoned) {
    // The wait is given up only after a context ended, and an ended context
    // holds its error.
    return base::Fail(
        base::Error::Wrap("stop waiting for the step's output",
                          *giveUpReason->Err()));  // NOLINT(bugprone-unchecked-optional-access)
  }
  // The loop ends only once the interpreter was reaped, which sets its status.
  return *process.Status();  // NOLINT(bugprone-unchecked-optional-access)
}

}  // namespace

base::Result<platform::ExitStatus> runCommand(const Command& command, const base::Context& caller,
                                              limitedBuffer& out) {
  if (auto ended = command.context.Err()) return base::Fail(*ended);
  TESSARON_ASSIGN_OR_RETURN(base::PipeEnds pipe, base::MakePipe());
  // Only the agent's end is non-blocking; the script writes as usual.
  if (::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("fcntl", errno));
  }
  // Best effort: a smaller pipe only costs more wake-ups.
  (void)::fcntl(pipe.read.get(), F_SETPIPE_SZ, kPipeSize);

  platform::SpawnSpec request;
  request.program = command.program;
  request.args = command.args;
  request.workingDir = command.workingDir;
  request.environment = command.environment;
  request.output = pipe.write.get();
  auto process = platform::Process::Spawn(request);
  // The agent's copy of the write end must go, or the end of output would
  // never be seen.
  pipe.write.Reset();
  if (!process) return base::Fail(process.error());

  OutputPump pump(std::move(pipe.read), out);
  return supervise(command.context, caller, *process, pump);
}

}  // namespace tessaron::executor
