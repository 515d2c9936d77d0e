// Keys, signatures and small helpers for the tests of the signature checks. The keys and
// signatures are made at test time by the openssl command line tool, so that
// the verifier is checked against an implementation other than its own calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/pem.h"
#include "internal/signing/verifier.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace tessaron::testsupport {

// Runs a shell command and returns its standard output; fails the test when it
// does not exit with status 0.
inline std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return output;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "command failed: " << command;
  return output;
}

inline std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

inline std::string derLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Keys and files made once for the whole suite.
struct SigningMaterial {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string privateKey;  // path of the RSA-2048 private key (PKCS #8 PEM)
  std::string pkixPem, pkcs1Pem, pkixDer, pkcs1Der, certificatePem, ecPem, ed25519Pem, otherPem;
  std::string privatePkcs8Pem, privatePkcs1Pem;

  SigningMaterial() {
    const std::string d = dir->path().string();
    const auto at = [&](std::string_view name) { return dir->file(name); };
    privateKey = at("rsa.key");
    commandOutput(
        "cd " + d +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
        " && openssl pkey -in rsa.key -pubout -out pkix.pem"
        " && openssl pkey -in rsa.key -pubout -outform DER -out pkix.der"
        " && openssl rsa -in rsa.key -RSAPublicKey_out -out pkcs1.pem 2>/dev/null"
        " && openssl rsa -in rsa.key -RSAPublicKey_out -outform DER -out pkcs1.der 2>/dev/null"
        " && openssl rsa -in rsa.key -traditional -out rsa-traditional.key 2>/dev/null"
        " && openssl req -x509 -new -key rsa.key -subj /CN=tessaron-test -days 1 -out cert.pem"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key"
        " && openssl pkey -in ec.key -pubout -out ec.pem"
        " && openssl genpkey -algorithm ED25519 -out ed.key && openssl pkey -in ed.key -pubout "
        "-out ed.pem"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key "
        "2>/dev/null"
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
    commandOutput(
        "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:sha256 -sigopt "
        "rsa_pss_saltlen:" +
        std::to_string(saltLength) + " -sign " + privateKey + " -out " + sigPath + " " + msgPath);
    return ReadFile(sigPath);
  }

  // The same modulus and exponent as an RSASSA-PSS SubjectPublicKeyInfo whose
  // parameters name SHA-512, MGF1-SHA-512 and a salt of at least 64 bytes.
  std::string pssRestrictedPem() const {
    const std::string algorithm = fromHex(
        "304106092a864886f70d01010a3034a00f300d06096086480165030402030500a11c301a06092a864886f70d01"
        "0108300d"
        "06096086480165030402030500a203020140");
    const std::string bitString = "\x03" + derLength(pkcs1Der.size() + 1) + '\0' + pkcs1Der;
    const std::string spki =
        "\x30" + derLength(algorithm.size() + bitString.size()) + algorithm + bitString;
    return base::EncodePemBlock("PUBLIC KEY", spki);
  }
};

inline const SigningMaterial& signingMaterial() {
  static const SigningMaterial m;
  return m;
}

inline signing::Verifier mustLoad(std::string_view pem) {
  auto v = signing::NewVerifier(pem);
  if (!v) {
    ADD_FAILURE() << v.error().message();
    std::abort();
  }
  return std::move(*v);
}

}  // namespace tessaron::testsupport
