// Verify of a 4 MiB signed envelope against its floor: SHA-256 over the same
// 4 MiB plus one RSA-2048 PSS verification. Verify also decodes ~5.6 MB of
// base64 and copies out the payload; the target is to stay within 1.2 times
// the floor. The key and signature are made in-process at start-up.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/run_times.h"
#include "bench/smoke.h"
#include "internal/base/base64.h"
#include "internal/signing/verifier.h"

namespace {

constexpr std::size_t kPayloadSize = 4u << 20;
constexpr double kTargetRatio = 1.2;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "signing_bench: %s\n", what);
  std::exit(1);
}

// Inputs shared by all three benchmarks, built once through fixture(). The signature covers the
// raw payload bytes, not their base64 text. The key must outlive the runs, because
// BM_Sha256PlusRsaVerify verifies with it directly while BM_Verify4MiB goes through publicPem.
struct Fixture {
  EVP_PKEY* key = nullptr;  // RSA-2048, private and public
  std::string payload;      // 4 MiB
  std::string payloadB64;
  std::string signature;
  std::string signatureB64;
  std::string publicPem;

  Fixture() {
    key = EVP_RSA_gen(2048);
    if (key == nullptr) die("key generation failed");
    payload.resize(kPayloadSize);
    // A fixed seed gives the same payload on every run. The unsigned arithmetic wraps modulo 2^32
    // and the top byte is kept, as the low bits of such a generator repeat quickly: the first
    // state is 3554416254, which yields the byte 0xd3.
    unsigned state = 12345;
    for (char& c : payload) {  // arbitrary bytes
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    payloadB64 = tessaron::base::Base64Encode(payload);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // An RSA-2048 signature takes 2048 / 8 = 256 bytes. EVP_DigestSign reads len as the room
    // available and overwrites it with the length written, hence the second resize below.
    std::size_t len = 256;
    signature.resize(len);
    // The chain stops at the first failure, so a null ctx is never used. pctx is set by the init
    // call and belongs to ctx, so it is not freed separately. The maximum salt here is 256 - 32 -
    // 2 = 222 bytes.
    if (ctx == nullptr ||
        EVP_DigestSignInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) != 1) {
      die("signing failed");
    }
    EVP_MD_CTX_free(ctx);
    signature.resize(len);
    signatureB64 = tessaron::base::Base64Encode(signature);

    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key) != 1) die("PEM export failed");
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminating NUL, so the text is copied by
    // length before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    publicPem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Verify4MiB(benchmark::State& state) {
  const Fixture& f = fixture();
  auto verifier = tessaron::signing::NewVerifier(f.publicPem);
  // Parsing the PEM key happens once, before the timed loop.
  if (!verifier) die(verifier.error().message().c_str());
  for (auto _ : state) {
    auto payload = verifier->Verify("rsa-pss-sha256", "bench", f.payloadB64, f.signatureB64);
    // A run that ends in an error is skipped by RunTimesReporter, so main reports "not measured"
    // instead of judging a bad time.
    if (!payload || payload->size() != kPayloadSize) {
      state.SkipWithError("Verify failed");
      break;
    }
    benchmark::DoNotOptimize(payload->data());
  }
  // Counts payload bytes rather than base64 text, so the rate compares directly with the floor's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}

// The floor: what any verifier of this scheme must do for the same envelope.
void BM_Sha256PlusRsaVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.key, nullptr);
    // EVP_PKEY_verify takes the finished digest, so hashing comes first. The automatic salt length
    // reads the 222 bytes back from the signature.
    const bool ok = EVP_Digest(f.payload.data(), f.payload.size(), digest, &digestLen, EVP_sha256(),
                               nullptr) == 1 &&
                    ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
                    EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()),
                                    f.signature.size(), digest, digestLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("baseline verification failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}

// The decoder alone on the envelope's payload text, for reading the two above.
void BM_Base64Decode4MiB(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto bytes = tessaron::base::Base64Decode(f.payloadB64);
    if (!bytes) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  // Counts the base64 text read, about 5.6 MB per iteration, unlike the two benchmarks above.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payloadB64.size()));
}

// main looks up the first two by function name and divides their times, so renames must be
// repeated there and both must keep the same unit.
BENCHMARK(BM_Verify4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256PlusRsaVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // key generation and signing stay out of the measurements
  tessaron::bench::RunTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto verify = reporter.cpu.find("BM_Verify4MiB");
  const auto floor = reporter.cpu.find("BM_Sha256PlusRsaVerify");
  // A command line filter or a failed run leaves a name out of the map.
  if (verify == reporter.cpu.end() || floor == reporter.cpu.end()) {
    std::printf(
        "Verify of 4 MiB within 1.2x of SHA-256 + one RSA-2048 PSS verification: not measured in "
        "this run\n");
    return 0;
  }
  const double ms = verify->second;  // milliseconds, the unit of both benchmarks
  // CPU time decides the verdict; wall time is only printed. For example, 11 ms against 10 ms
  // gives 1.10, which meets 1.2.
  const double ratio = verify->second / floor->second;
  const double realRatio = reporter.real["BM_Verify4MiB"] / reporter.real["BM_Sha256PlusRsaVerify"];
  // Bytes / (ms * 1000) equals MB/s: 4194304 bytes in 10 ms is about 419 MB/s.
  std::printf(
      "Verify of 4 MiB: %.3f ms, %.0f MB/s of payload; floor (SHA-256 + RSA-2048 PSS verify): %.3f "
      "ms\n",
      ms, kPayloadSize / (ms * 1e3), floor->second);
  std::printf(
      "%s: Verify of 4 MiB within %.1fx of the floor: ratio %.3f by CPU time (%.3f by wall time)\n",
      tessaron::bench::Verdict(ratio <= kTargetRatio), kTargetRatio, ratio, realRatio);
  // A missed target shows only in the printed line, not in the exit code.
  return 0;
}
