// Peak resident memory of an update check that downloads, checks and stages a
// 64 MiB artifact, above the idle process. The artifact is streamed to an
// unnamed file in the staging directory while its digest is computed, so the
// growth should stay far below the artifact's size: the target is under
// 4 MiB. Measured twice in one process: for the first check after start-up
// (libcurl's and OpenSSL's first TLS connection included), and for a second
// check with the same checker, as an agent that has been idling runs it.
//
// The release storage is "openssl s_server -WWW" in its own process, serving a
// temporary folder over TLS on 127.0.0.1; the keys, certificate, digests and
// signatures are made by the openssl command line tool.
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "internal/base/context.h"
#include "internal/control/http_client.h"
#include "internal/signing/verifier.h"
#include "internal/updater/checker.h"
#include "internal/updater/updater.h"

extern char** environ;

namespace {

using namespace tessaron;
namespace fs = std::filesystem;

constexpr size_t kArtifactBytes = size_t{64} << 20;
constexpr long kTargetKiB = 4 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "updater_bench: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// The release folder: a 64 MiB artifact, a manifest naming it, both signed.
void publish(const fs::path& dir, const fs::path& www, const std::string& base) {
  const std::string d = dir.string();
  const fs::path releases = www / "tessaron/releases/0.2.0";
  fs::create_directories(releases);
  {
    // A release must report its version before it is swapped in: the
    // artifact is a script that does, followed by bytes the shell never
    // reads, up to the size.
    std::ofstream out(releases / "tessaron", std::ios::binary);
    const std::string script = "#!/bin/sh\necho 0.2.0\nexit 0\n";
    out << script;
    std::string chunk(1 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t done = script.size(); done < kArtifactBytes; done += chunk.size()) {
      chunk.resize(std::min(chunk.size(), kArtifactBytes - done));
      for (char& c : chunk) {  // xorshift: bytes that do not compress
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const std::string pss =
      " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 ";
  shell("cd " + d + " && openssl dgst -sha256 -r " + (releases / "tessaron").string() +
        " | cut -c1-64 | tr -d '\\n' > digest && openssl dgst -sha256" + pss +
        "-sign signing.key " + (releases / "tessaron").string() +
        " | openssl base64 -A > artifact.sig");
  const std::string manifest = R"({"schema_version":1,"version":"0.2.0","signing_key_id":"k1",)"
                               R"("artifacts":[{"url":")" +
                               base +
                               R"(/tessaron/releases/0.2.0/tessaron","platform":"linux",)"
                               R"("architecture":"amd64","sha256":")" +
                               readText(dir / "digest") + R"(","signature":")" +
                               readText(dir / "artifact.sig") + R"(","signing_key_id":"k1"}]})";
  std::ofstream(www / "tessaron/latest.json", std::ios::binary) << manifest;
  shell("cd " + d + " && openssl dgst -sha256" + pss + "-sign signing.key " +
        (www / "tessaron/latest.json").string() + " | openssl base64 -A > " +
        (www / "tessaron/latest.sig").string());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/updater-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  const fs::path www = dir / "www";
  shell("cd " + dir.string() +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing.key "
        "2>/dev/null && openssl pkey -in signing.key -pubout -out signing.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout tls.key -out tls.pem"
        " 2>/dev/null");
  const int port = freePort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  publish(dir, www, base);

  const std::string accept = "127.0.0.1:" + std::to_string(port);
  const std::string cert = (dir / "tls.pem").string();
  const std::string key = (dir / "tls.key").string();
  std::vector<const char*> argv = {"openssl", "s_server",     "-quiet", "-WWW",
                                   "-accept", accept.c_str(), "-cert",  cert.c_str(),
                                   "-key",    key.c_str(),    nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, www.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t server = 0;
  if (posix_spawnp(&server, "openssl", &actions, nullptr, const_cast<char**>(argv.data()),
                   environ) != 0) {
    die("cannot start openssl s_server");
  }
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; !listening(port); ++i) {
    if (i == 200) die("openssl s_server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  control::HttpClientOptions options;
  options.timeout = std::chrono::seconds(120);
  options.rootCAPath = cert;
  auto http = control::HttpClient::New(options);
  auto verifier = signing::NewVerifier(readText(dir / "signing.pem"));
  if (!http || !verifier) die("cannot make the client or the verifier");
  const fs::path target = dir / "bin/tessaron";
  fs::create_directories(target.parent_path());
  auto checker =
      updater::NewChecker(base + "/tessaron/latest.json", base + "/tessaron/latest.sig", "0.1.0",
                          std::make_shared<const signing::Verifier>(std::move(*verifier)),
                          std::move(*http), (dir / "data").string(), nullptr, target.string());
  if (!checker) die(checker.error().message());

  bool met = true;
  long worstKiB = 0;
  for (const char* when : {"first check after start-up", "check of an idling agent"}) {
    std::ofstream(target) << "old executable";
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // peak resident size := current
    const long idle = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    const base::Status result = checker->Check(base::Context::Background());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long growth = statusKiB("VmHWM:") - idle;
    if (result || !result.error().Is(updater::ErrRestartingForUpdate())) {
      die(std::string(when) + ": " + (result ? "no update" : result.error().message()));
    }
    if (fs::file_size(target) != kArtifactBytes) die("the target was not swapped");
    worstKiB = std::max(worstKiB, growth);
    met = met && growth < kTargetKiB;
    std::printf(
        "%-28s: idle %6.1f MiB, peak +%5.2f MiB while 64 MiB were downloaded, checked and "
        "staged (%.2f s)\n",
        when, static_cast<double>(idle) / 1024, static_cast<double>(growth) / 1024, seconds);
  }
  std::printf(
      "%s: peak RSS growth of an update check with a 64 MiB artifact at most %.2f MiB "
      "(target: under %ld MiB above the idle process)\n",
      tessaron::bench::Verdict(met), static_cast<double>(worstKiB) / 1024, kTargetKiB / 1024);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
