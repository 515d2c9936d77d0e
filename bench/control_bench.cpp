// CPU time of one signed heartbeat on a kept-alive HTTPS connection, against
// the CPU time of the one RSA-2048 PSS signature every heartbeat must make.
// Besides that signature a heartbeat builds and encodes its record, persists
// the counter (identity.json replaced atomically), and sends and reads one
// small HTTP/1.1 exchange over TLS. The target is for the agent's own work:
// with the data directory on a RAM file system, a heartbeat stays within 1.6
// times the signature. The same heartbeat with the data directory on the disk
// is printed beside it without a target: the difference is the flush of
// identity.json before the counter is used, which keeps a power cut from
// leaving an empty or torn identity file (an agent that could neither start nor
// enrol again). On a virtual disk that flush, its wake-ups and VM exits are
// charged to the calling thread as CPU time (about 0.5x of a signature on the
// development VM), so the on-disk ratio says more about the disk than about
// the agent. The rename is not flushed: a power cut may bring back a counter a
// few values lower, which the control plane turns into a few refused requests.
// Both are timed as CPU time of the calling thread, so the
// in-process TLS server that answers "{}" on another thread is not counted
// (the loopback's network stack work done on the sending thread is).
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_times.h"
#include "bench/smoke.h"
#include "internal/control/client.h"
#include "internal/control/exchange.h"
#include "internal/control/identity.h"
#include "internal/control/identity_internal.h"
#include "internal/control/rsa_key.h"
#include "internal/control/signing_string.h"
#include "tests/support/control_peer.h"

namespace {

using namespace tessaron;

constexpr double kTargetRatio = 1.6;  // with the data directory in RAM

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "control_bench: %s\n", what.c_str());
  std::exit(1);
}

// A TLS server on 127.0.0.1 that answers every request with "{}", keeping the
// connection open; one thread per connection.
class LoopbackServer {
 public:
  LoopbackServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) die("cannot make the server certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("loopback"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) die("cannot add a certificate extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) die("cannot sign the server certificate");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    certificatePem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      die("cannot set up the TLS server");
    }
    X509_free(cert);
    EVP_PKEY_free(key);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("cannot listen on the loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  const std::string& certificatePem() const { return certificatePem_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) answerAll(ssl, fd);
        SSL_free(ssl);
        ::close(fd);
      });
    }
  }

  // Reads requests (headers, then Content-Length bytes of body) and answers
  // each until the client closes or the server stops.
  void answerAll(SSL* ssl, int fd) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::string buffer;
    char chunk[16384];
    while (!stop_) {
      const size_t headerEnd = buffer.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t bodyLength = 0;
        std::string head = buffer.substr(0, headerEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          bodyLength = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        if (buffer.size() >= headerEnd + 4 + bodyLength) {
          buffer.erase(0, headerEnd + 4 + bodyLength);
          if (SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) <= 0) return;
          continue;
        }
      }
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) continue;
      }
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string certificatePem_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by thread_ only until it is joined
};

struct Fixture {
  LoopbackServer server;
  std::filesystem::path dir;
  control::PrivateKey key;
  std::shared_ptr<control::Identity> identity;
  std::optional<control::Client> client;
  std::optional<control::HttpClient>
      http;             // a second client of the same kind, for BM_ExchangeKeptAlive
  std::string message;  // a signing string as long as a heartbeat's
  // The same agent with its data directory on a RAM file system, when the
  // machine has one at /dev/shm: the heartbeat without the disk's share.
  std::filesystem::path ramDir;
  std::optional<control::Client> ramClient;

  Fixture() {
    char templ[] = "/tmp/tessaron-control-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) die("mkdtemp failed");
    dir = templ;
    std::ofstream(dir / "roots.pem") << server.certificatePem();
    auto made = control::createEnrollmentMaterial();
    if (!made) die(made.error().message());
    key = std::move(*made);
    config::Config cfg;
    cfg.ControlPlaneURL = "https://127.0.0.1:" + std::to_string(server.port());
    cfg.VMID = "vm-bench";
    cfg.RootCAPath = (dir / "roots.pem").string();
    cfg.RequestTimeoutSeconds = 30;
    identity = openClient(cfg, (dir / "data").string(), client);
    auto h = control::unauthenticatedHTTPClient(cfg);
    if (!h) die(h.error().message());
    http.emplace(std::move(*h));
    message = control::signingString("POST", control::kHeartbeatPath, 123456, "{}");
    struct statfs fs {};
    char ramTempl[] = "/dev/shm/tessaron-control-bench-XXXXXX";
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        ::mkdtemp(ramTempl) != nullptr) {
      ramDir = ramTempl;
      openClient(cfg, ramDir.string(), ramClient);
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ramDir.empty()) std::filesystem::remove_all(ramDir, ec);
  }

  // A fresh identity in dataDir and a client on it, whose first heartbeat opens
  // the connection that the measured ones reuse.
  std::shared_ptr<control::Identity> openClient(config::Config cfg, const std::string& dataDir,
                                                std::optional<control::Client>& out) {
    auto saved = control::saveIdentity(dataDir, "agent-bench", key.get());
    if (!saved) die(saved.error().message());
    cfg.DataDirectory = dataDir;
    auto h = control::NewPublicHTTPClient(cfg);
    if (!h) die(h.error().message());
    auto c = control::NewClient(cfg, *saved, "1.0.0", std::move(*h));
    if (!c) die(c.error().message());
    out.emplace(std::move(*c));
    auto first = out->Heartbeat(base::Context::Background(), "", "");
    if (!first) die("first heartbeat: " + first.error().message());
    return *saved;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SignRsa2048Pss(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto signature = control::signPSS(f.key.get(), f.message);
    if (!signature) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(signature->data());
  }
}

void heartbeats(benchmark::State& state, const control::Client& client) {
  for (auto _ : state) {
    auto answer = client.Heartbeat(base::Context::Background(), "", "");
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(&*answer);
  }
}

void BM_HeartbeatKeptAlive(benchmark::State& state) { heartbeats(state, *fixture().client); }

// The measured heartbeat: the same with identity.json on a RAM file
// system, where the counter save never waits for a disk.
void BM_HeartbeatRamDataDirectory(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ramClient) {
    state.SkipWithError("no RAM file system at /dev/shm");
    return;
  }
  heartbeats(state, *f.ramClient);
}

// The parts of a heartbeat besides the signature, for reading the ratio: the
// counter written to identity.json, and one exchange of an already signed
// request over the kept-alive connection.
void BM_CounterPersisted(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto counter = control::TestPeer::nextCounter(*f.identity);
    if (!counter) {
      state.SkipWithError(counter.error().message().c_str());
      break;
    }
  }
}

void BM_ExchangeKeptAlive(benchmark::State& state) {
  Fixture& f = fixture();
  auto request = control::TestPeer::signedRequest(*f.client, base::Context::Background(), "POST",
                                                  control::kHeartbeatPath, "{}");
  if (!request) die(request.error().message());
  for (auto _ : state) {
    auto answer = control::exchangeChecked(*f.http, *request);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
  }
}

// CPU time is the benchmark thread's own (Google Benchmark's default). Each is
// run kRepetitions times, interleaved with the others (see main), and the
// fastest repetition counts, for the signature as for the heartbeat, so that a
// moment of load from elsewhere on the machine does not decide the ratio.
constexpr int kRepetitions = 5;
void fastestOfRepetitions(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)
      ->Repetitions(tessaron::bench::Repetitions(kRepetitions))
      ->ComputeStatistics("min", tessaron::bench::Fastest)
      ->DisplayAggregatesOnly(true);
}
BENCHMARK(BM_SignRsa2048Pss)->Apply(fastestOfRepetitions);
BENCHMARK(BM_HeartbeatKeptAlive)->Apply(fastestOfRepetitions);
BENCHMARK(BM_HeartbeatRamDataDirectory)->Apply(fastestOfRepetitions);
BENCHMARK(BM_CounterPersisted)->Apply(fastestOfRepetitions);
BENCHMARK(BM_ExchangeKeptAlive)->Apply(fastestOfRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of all benchmarks run in random order, so that the
  // signature and the heartbeat are timed across the same stretch of the
  // machine's load rather than one after the other. A flag given on the
  // command line comes later and wins.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  fixture();  // key generation, server start-up and the first connection stay out of the
              // measurements
  tessaron::bench::RunTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto sign = reporter.cpu.find("BM_SignRsa2048Pss");
  const auto beat = reporter.cpu.find("BM_HeartbeatKeptAlive");
  const auto ram = reporter.cpu.find("BM_HeartbeatRamDataDirectory");
  if (sign == reporter.cpu.end()) {
    std::printf("heartbeat CPU against one RSA-2048 PSS signature: not measured in this run\n");
    return 0;
  }
  if (beat != reporter.cpu.end()) {
    std::printf(
        "on the disk: heartbeat %.1f us CPU (%.1f us wall), RSA-2048 PSS signature %.1f us CPU, "
        "ratio %.2f (no target: includes the flush of identity.json)\n",
        beat->second, reporter.real["BM_HeartbeatKeptAlive"], sign->second,
        beat->second / sign->second);
  }
  if (const auto counter = reporter.cpu.find("BM_CounterPersisted");
      counter != reporter.cpu.end()) {
    std::printf("of which the counter written to identity.json on the disk: %.1f us CPU\n",
                counter->second);
  }
  if (ram == reporter.cpu.end()) {
    std::printf("heartbeat with the data directory in RAM: not measured (no /dev/shm)\n");
    return 0;
  }
  const double ratio = ram->second / sign->second;
  std::printf(
      "%s: heartbeat with the data directory on a RAM file system %.1f us CPU, %.2fx one "
      "RSA-2048 PSS signature (target <= %.1fx)\n",
      tessaron::bench::Verdict(ratio <= kTargetRatio), ram->second, ratio, kTargetRatio);
  return 0;
}
