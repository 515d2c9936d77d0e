// The verifier against keys and signatures made at test time by the openssl
// command line tool (and Python's cryptography module for one special case).
#include "internal/signing/verifier.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/signing/pem.h"
#include "tests/support/temp_dir.h"

namespace tessaron::signing {
namespace {

using base::Base64Encode;
using testsupport::ReadFile;
using testsupport::TempDir;

// Runs a shell command and returns its standard output; fails the test when it
// does not exit with status 0.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return output;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "command failed: " << command;
  return output;
}

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::string derLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Keys and files made once for the whole suite.
struct Material {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string privateKey;  // path of the RSA-2048 private key (PKCS #8 PEM)
  std::string pkixPem, pkcs1Pem, pkixDer, pkcs1Der, certificatePem, ecPem, ed25519Pem, otherPem;
  std::string privatePkcs8Pem, privatePkcs1Pem;

  Material() {
    const std::string d = dir->path().string();
    const auto at = [&](std::string_view name) { return dir->file(name); };
    privateKey = at("rsa.key");
    run("cd " + d +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
        " && openssl pkey -in rsa.key -pubout -out pkix.pem"
        " && openssl pkey -in rsa.key -pubout -outform DER -out pkix.der"
        " && openssl rsa -in rsa.key -RSAPublicKey_out -out pkcs1.pem 2>/dev/null"
        " && openssl rsa -in rsa.key -RSAPublicKey_out -outform DER -out pkcs1.der 2>/dev/null"
        " && openssl rsa -in rsa.key -traditional -out rsa-traditional.key 2>/dev/null"
        " && openssl req -x509 -new -key rsa.key -subj /CN=tessaron-test -days 1 -out cert.pem"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key"
        " && openssl pkey -in ec.key -pubout -out ec.pem"
        " && openssl genpkey -algorithm ED25519 -out ed.key && openssl pkey -in ed.key -pubout -out ed.pem"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null"
        " && openssl pkey -in other.key -pubout -out other.pem");
    pkixPem = ReadFile(at("pkix.pem"));
    pkcs1Pem = ReadFile(at("pkcs1.pem"));
    pkixDer = ReadFile(at("pkix.der"));
    pkcs1Der = ReadFile(at("pkcs1.der"));
    certificatePem = ReadFile(at("cert.pem"));
    ecPem = ReadFile(at("ec.pem"));
    ed25519Pem = ReadFile(at("ed.pem"));
    otherPem = ReadFile(at("other.pem"));
    privatePkcs8Pem = ReadFile(at("rsa.key"));
    privatePkcs1Pem = ReadFile(at("rsa-traditional.key"));
  }

  // RSASSA-PSS, SHA-256, MGF1-SHA-256 with the given salt length, by the openssl tool.
  std::string sign(std::string_view message, int saltLength) const {
    const std::string msgPath = dir->write("message.bin", message);
    const std::string sigPath = dir->file("signature.bin");
    run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:" +
        std::to_string(saltLength) + " -sign " + privateKey + " -out " + sigPath + " " + msgPath);
    return ReadFile(sigPath);
  }

  // The same modulus and exponent as an RSASSA-PSS SubjectPublicKeyInfo whose
  // parameters name SHA-512, MGF1-SHA-512 and a salt of at least 64 bytes.
  std::string pssRestrictedPem() const {
    const std::string algorithm = fromHex(
        "304106092a864886f70d01010a3034a00f300d06096086480165030402030500a11c301a06092a864886f70d010108300d"
        "06096086480165030402030500a203020140");
    const std::string bitString = "\x03" + derLength(pkcs1Der.size() + 1) + '\0' + pkcs1Der;
    const std::string spki = "\x30" + derLength(algorithm.size() + bitString.size()) + algorithm + bitString;
    return EncodePemBlock("PUBLIC KEY", spki);
  }
};

const Material& material() {
  static const Material m;
  return m;
}

// The error text, or "(no error)", so that an unexpected success fails the
// comparison instead of reading an absent error.
template <class T>
std::string errorOf(const base::Result<T>& result) {
  return result.has_value() ? "(no error)" : result.error().message();
}

Verifier mustLoad(std::string_view pem) {
  auto v = NewVerifier(pem);
  if (!v) {
    ADD_FAILURE() << v.error().message();
    std::abort();
  }
  return std::move(*v);
}

TEST(LoadPublicKeyTest, KeyFiles) {
  const Material& m = material();
  const std::string message = "signed by the trusted key";
  const std::string signature = Base64Encode(m.sign(message, 32));
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> error;  // nullopt: loads the trusted key
  };
  const std::vector<Case> cases = {
      {"PKIX", m.pkixPem, std::nullopt},
      {"PKCS #1", m.pkcs1Pem, std::nullopt},
      {"PKIX under another label", EncodePemBlock("RSA PUBLIC KEY", m.pkixDer), std::nullopt},
      {"PKCS #1 under another label", EncodePemBlock("CERTIFICATE", m.pkcs1Der), std::nullopt},
      {"text before the block", "# trusted release key\n\n" + m.pkixPem, std::nullopt},
      {"key, then certificate", m.pkixPem + m.certificatePem, std::nullopt},
      {"broken block, then key", "-----BEGIN PUBLIC KEY-----\n!!\n-----END PUBLIC KEY-----\n" + m.pkcs1Pem,
       std::nullopt},
      {"RSASSA-PSS key with SHA-512 parameters", m.pssRestrictedPem(), std::nullopt},
      {"certificate only", m.certificatePem, "could not parse RSA signing public key"},
      {"certificate, then key", m.certificatePem + m.pkixPem, "could not parse RSA signing public key"},
      {"elliptic-curve key", m.ecPem, "signing public key must be RSA"},
      {"Ed25519 key", m.ed25519Pem, "signing public key must be RSA"},
      {"private key, PKCS #8", m.privatePkcs8Pem, "could not parse RSA signing public key"},
      {"private key, PKCS #1", m.privatePkcs1Pem, "could not parse RSA signing public key"},
      {"PKIX with a trailing byte", EncodePemBlock("PUBLIC KEY", m.pkixDer + '\0'),
       "could not parse RSA signing public key"},
      {"PKCS #1 with a trailing byte", EncodePemBlock("PUBLIC KEY", m.pkcs1Der + '\0'),
       "could not parse RSA signing public key"},
      {"not DER", EncodePemBlock("PUBLIC KEY", "not a key"), "could not parse RSA signing public key"},
      {"empty block", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
       "could not parse RSA signing public key"},
      {"DER without armour", m.pkixDer, "signing public key is not PEM encoded"},
      {"base64 without armour", Base64Encode(m.pkixDer), "signing public key is not PEM encoded"},
      {"unterminated block", m.pkixPem.substr(0, m.pkixPem.find("-----END")), "signing public key is not PEM encoded"},
      {"empty file", "", "signing public key is not PEM encoded"},
  };
  for (const auto& c : cases) {
    const std::string path = m.dir->write("trusted.pem", c.content);
    auto verifier = LoadPublicKey(path);
    if (c.error) {
      ASSERT_FALSE(verifier.has_value()) << c.name;
      EXPECT_EQ(verifier.error().message(), *c.error) << c.name;
      EXPECT_EQ(errorOf(NewVerifier(c.content)), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(verifier.has_value()) << c.name << ": " << verifier.error().message();
    EXPECT_TRUE(verifier->VerifyDetached(message, signature).has_value()) << c.name;
    EXPECT_FALSE(verifier->VerifyDetached(message + ".", signature).has_value()) << c.name;
  }
}

TEST(LoadPublicKeyTest, UnreadableFile) {
  TempDir dir;
  const std::string missing = dir.file("missing.pem");
  auto verifier = LoadPublicKey(missing);
  ASSERT_FALSE(verifier.has_value());
  EXPECT_EQ(verifier.error().message(), "read signing public key: open " + missing + ": No such file or directory");
  EXPECT_TRUE(verifier.error().Is(base::ErrNotExist()));

  verifier = LoadPublicKey(dir.path().string());
  ASSERT_FALSE(verifier.has_value());
  EXPECT_EQ(verifier.error().message(), "read signing public key: read " + dir.path().string() + ": Is a directory");
  EXPECT_FALSE(verifier.error().Is(base::ErrNotExist()));
}

// Salt lengths 0, 32 and the largest a 2048-bit key admits (256 - 32 - 2),
// checked by a PKIX and a PKCS #1 verifier of the same key.
TEST(VerifierTest, AnySaltLengthTheKeyAdmitsVerifies) {
  const Material& m = material();
  const Verifier pkix = mustLoad(m.pkixPem);
  const Verifier pkcs1 = mustLoad(m.pkcs1Pem);
  const Verifier other = mustLoad(m.otherPem);
  for (int salt : {0, 32, 222}) {
    const std::string message = "{\"job_id\":\"job-" + std::to_string(salt) + "\"}";
    const std::string signature = Base64Encode(m.sign(message, salt));
    for (const Verifier* v : {&pkix, &pkcs1}) {
      auto payload = v->Verify("rsa-pss-sha256", "key-1", Base64Encode(message), signature);
      ASSERT_TRUE(payload.has_value()) << "salt " << salt << ": " << payload.error().message();
      EXPECT_EQ(*payload, message);
      EXPECT_TRUE(v->VerifyDetached(message, signature).has_value()) << "salt " << salt;
    }
    EXPECT_EQ(errorOf(other.Verify("rsa-pss-sha256", "key-1", Base64Encode(message), signature)),
              "job signature is invalid");
    EXPECT_EQ(errorOf(other.VerifyDetached(message, signature)), "artifact signature is invalid");
  }
}

TEST(VerifierTest, AlgorithmNamesAndKeyIds) {
  const Material& m = material();
  const Verifier v = mustLoad(m.pkixPem);
  const std::string message = "catalogue";
  const std::string payload = Base64Encode(message);
  const std::string signature = Base64Encode(m.sign(message, 32));
  struct Case {
    std::string_view algorithm;
    std::string_view keyID;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"rsa-pss-sha256", "release-2026", std::nullopt},
      {"RSA-PSS-SHA256", "release-2026", std::nullopt},
      {"Rsa-Pss-Sha256", "", std::nullopt},
      {"rsa-pss-sha256", "a key id nobody knows", std::nullopt},
      {"rsa-pss-sha512", "release-2026", R"(unsupported signature algorithm "rsa-pss-sha512")"},
      {"", "release-2026", R"(unsupported signature algorithm "")"},
      {"rsa-pss-sha256 ", "release-2026", R"(unsupported signature algorithm "rsa-pss-sha256 ")"},
      {"rsa-pss-sha256\n", "release-2026", R"(unsupported signature algorithm "rsa-pss-sha256\n")"},
      {"rsa_pss_sha256", "release-2026", R"(unsupported signature algorithm "rsa_pss_sha256")"},
      {"\"rsa-pss\"", "release-2026", R"(unsupported signature algorithm "\"rsa-pss\"")"},
  };
  for (const auto& c : cases) {
    auto result = v.Verify(c.algorithm, c.keyID, payload, signature);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.algorithm << ": " << result.error().message();
      EXPECT_EQ(*result, message);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.algorithm;
    EXPECT_EQ(result.error().message(), *c.error);
    // The algorithm is checked before anything is decoded.
    EXPECT_EQ(errorOf(v.Verify(c.algorithm, c.keyID, "%%", "%%")), *c.error);
  }
}

TEST(VerifierTest, EnvelopeTextsAndSignatureChecksInOrder) {
  const Material& m = material();
  const Verifier v = mustLoad(m.pkixPem);
  // Bytes whose base64 holds both '+' and '/', to tell the alphabets apart.
  const std::string message = std::string("{\"job\":1}") + "\xfb\xef\xbf\xfe";
  const std::string payload = Base64Encode(message);
  ASSERT_NE(payload.find('+'), std::string::npos);
  ASSERT_NE(payload.find('/'), std::string::npos);
  const std::string sigBytes = m.sign(message, 32);
  const std::string signature = Base64Encode(sigBytes);
  const std::string otherSignature = Base64Encode(m.sign("another payload", 32));
  std::string urlSafe = payload;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = payload;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  ASSERT_NE(unpadded, payload);
  std::string brokenLines;
  for (std::size_t i = 0; i < payload.size(); i += 5) brokenLines.append(payload, i, 5).append("\n");
  std::string flipped = sigBytes;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);

  const std::string badPayload = "decode signed payload: ";
  const std::string badSignature = "decode signature: ";
  struct Case {
    std::string name;
    std::string payload;
    std::string signature;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"as signed", payload, signature, std::nullopt},
      {"lines broken with LF and CRLF", brokenLines, signature.substr(0, 100) + "\r\n" + signature.substr(100),
       std::nullopt},
      {"URL-safe payload, bad signature", urlSafe, otherSignature,
       badPayload + "invalid base64 character at offset " + std::to_string(urlSafe.find_first_of("-_"))},
      {"unpadded payload, bad signature", unpadded, "@@@",
       badPayload + "base64 text is not padded to a multiple of 4 characters"},
      {"garbage payload", "{\"job\":1}", signature, badPayload + "invalid base64 character at offset 0"},
      {"payload with a space", " " + payload, signature, badPayload + "invalid base64 character at offset 0"},
      {"URL-safe signature", payload, "_-_-" + signature.substr(4),
       badSignature + "invalid base64 character at offset 0"},
      {"unpadded signature", payload, signature.substr(0, signature.size() - 1),
       badSignature + "base64 text is not padded to a multiple of 4 characters"},
      {"signature of another payload", payload, otherSignature, "job signature is invalid"},
      {"signature with one bit flipped", payload, Base64Encode(flipped), "job signature is invalid"},
      {"signature one byte short", payload, Base64Encode(sigBytes.substr(1)), "job signature is invalid"},
      {"signature one byte short at the end", payload, Base64Encode(sigBytes.substr(0, 255)),
       "job signature is invalid"},
      {"signature with a zero byte before", payload, Base64Encode('\0' + sigBytes), "job signature is invalid"},
      {"signature with a zero byte after", payload, Base64Encode(sigBytes + '\0'), "job signature is invalid"},
      {"empty signature", payload, "", "job signature is invalid"},
      {"empty payload", "", signature, "job signature is invalid"},
  };
  for (const auto& c : cases) {
    auto result = v.Verify("rsa-pss-sha256", "key", c.payload, c.signature);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, message) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), *c.error) << c.name;
  }
}

// A valid signature whose first byte is zero, made by a second tool: it must
// verify as it stands and fail with the zero byte left out, although both
// texts name the same number.
TEST(VerifierTest, SignatureMustBeAsLongAsTheModulus) {
  const Material& m = material();
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import padding\n"
      "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
      "pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)\n"
      "for i in range(100000):\n"
      "    msg = b'artifact %d' % i\n"
      "    sig = key.sign(msg, pss, hashes.SHA256())\n"
      "    if sig[0] == 0:\n"
      "        print(msg.hex(), sig.hex())\n"
      "        break\n";
  const std::string scriptPath = m.dir->write("leading_zero.py", script);
  const std::string out = run("/usr/bin/python3 " + scriptPath + " " + m.privateKey);
  const auto space = out.find(' ');
  ASSERT_NE(space, std::string::npos) << out;
  const std::string message = fromHex(out.substr(0, space));
  const std::string sig = fromHex(out.substr(space + 1, 512));
  ASSERT_EQ(sig.size(), 256u);
  ASSERT_EQ(sig[0], '\0');

  const Verifier v = mustLoad(m.pkcs1Pem);
  EXPECT_TRUE(v.VerifyDetached(message, Base64Encode(sig)).has_value());
  EXPECT_TRUE(v.Verify("rsa-pss-sha256", "", Base64Encode(message), Base64Encode(sig)).has_value());
  EXPECT_EQ(errorOf(v.VerifyDetached(message, Base64Encode(sig.substr(1)))), "artifact signature is invalid");
  EXPECT_EQ(errorOf(v.Verify("rsa-pss-sha256", "", Base64Encode(message), Base64Encode(sig.substr(1)))),
            "job signature is invalid");
}

TEST(VerifierTest, DetachedSignatureText) {
  const Material& m = material();
  const Verifier v = mustLoad(m.pkixPem);
  const std::string manifest = R"({"version":"1.2.3"})";
  const std::string signature = Base64Encode(m.sign(manifest, 222));
  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"as signed", manifest, signature, std::nullopt},
      {"ending in a line feed", manifest, signature + "\n", std::nullopt},
      {"ending in CRLF", manifest, signature + "\r\n", std::nullopt},
      {"ending in a space", manifest, signature + " ",
       "decode detached signature: base64 data after the padding at offset " + std::to_string(signature.size())},
      {"starting with a space", manifest, " " + signature,
       "decode detached signature: invalid base64 character at offset 0"},
      {"URL-safe", manifest, "-" + signature.substr(1), "decode detached signature: invalid base64 character at offset 0"},
      {"other data", manifest + "\n", signature, "artifact signature is invalid"},
      {"signature of the data as base64", Base64Encode(manifest), signature, "artifact signature is invalid"},
  };
  for (const auto& c : cases) {
    auto result = v.VerifyDetached(c.data, c.signature);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), *c.error) << c.name;
  }
}

TEST(VerifierTest, MovedVerifierKeepsTheKeyAndSharesAcrossThreads) {
  const Material& m = material();
  const std::string message(100000, 'x');
  const std::string payload = Base64Encode(message);
  const std::string signature = Base64Encode(m.sign(message, 32));
  Verifier loaded = mustLoad(m.pkixPem);
  const Verifier v = std::move(loaded);
  // A moved-from verifier has no key and accepts nothing.
  EXPECT_EQ(errorOf(loaded.Verify("rsa-pss-sha256", "", payload, signature)),  // NOLINT(bugprone-use-after-move)
            "job signature is invalid");

  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto good = v.Verify("rsa-pss-sha256", "", payload, signature);
        auto bad = v.VerifyDetached(message + "!", signature);
        if (!good || *good != message || bad) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tessaron::signing
