#include "internal/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace tessaron::platform {

namespace {

// Called through syscall(): not every C library declares the wrappers, and
// ENOSYS from an old kernel simply means no pidfd.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { posix_spawnattr_init(&attr_); }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::vector<char*> pointers(const std::vector<std::string>& texts,
                            const std::string* first = nullptr) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

base::Result<Process> Process::Spawn(const SpawnSpec& request) {
  auto fail = [&](int err) { return base::Fail(base::ErrnoError("start", request.program, err)); };
  // A NUL would silently cut a text short on its way into the C interfaces.
  bool nul = hasNul(request.program) || hasNul(request.workingDir) ||
             std::ranges::any_of(request.args, hasNul) ||
             (request.environment && std::ranges::any_of(*request.environment, hasNul));
  if (nul) return fail(EINVAL);

  FileActions actions;
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && request.output >= 0) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), request.output, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), request.output, 2);
  } else if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  if (rc == 0 && !request.workingDir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), request.workingDir.c_str());
  }
  // Descriptors opened without close-on-exec elsewhere in the agent (sockets of
  // libraries, say) must not leak into scripts, nor keep an output pipe open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc != 0) return fail(rc);

  // The agent may block signals for a watcher thread or ignore SIGPIPE for its
  // sockets; a script should start with neither.
  Attributes attr;
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return fail(rc);

  std::vector<char*> argv = pointers(request.args, &request.program);
  std::vector<char*> envp;
  char** env = environ;
  if (request.environment) {
    envp = pointers(*request.environment);
    env = envp.data();
  }
  pid_t pid = -1;
  rc =
      request.lookup == Lookup::kSearchPath
          ? posix_spawnp(&pid, request.program.c_str(), actions.get(), attr.get(), argv.data(), env)
          : posix_spawn(&pid, request.program.c_str(), actions.get(), attr.get(), argv.data(), env);
  if (rc != 0) return fail(rc);
  // The child cannot be reaped by anyone else before this, so the pidfd refers
  // to it. Without one (old kernels) callers fall back to polling TryWait().
  return Process(pid, base::Fd(openPidfd(pid)));
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (pid_ > 0 && !status_) {
    Kill();
    Wait();
  }
}

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  if (pidfd_.valid() && signalPidfd(pidfd_.get(), SIGKILL) == 0) return;
  ::kill(pid_, SIGKILL);
}

bool Process::reap(int options) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    // Only ECHILD is possible here: someone else reaped the child against the
    // contract above. Report it as ended by an unknown cause.
    status_ = ExitStatus{-1, SIGKILL};
  } else if (WIFEXITED(raw)) {
    status_ = ExitStatus{WEXITSTATUS(raw), 0};
  } else {
    status_ = ExitStatus{-1, WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGKILL};
  }
  pidfd_.Reset();
  return true;
}

bool Process::TryWait() { return reap(WNOHANG); }

ExitStatus Process::Wait() {
  reap(0);
  // A blocking reap always sets the status (to an unknown cause when the child
  // was reaped by someone else).
  return *status_;  // NOLINT(bugprone-unchecked-optional-access)
}

}  // namespace tessaron::platform
