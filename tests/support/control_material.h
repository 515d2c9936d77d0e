// Keys, certificates and identity files for the tests of the control-plane
// client.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/pem.h"
#include "internal/control/rsa_key.h"
#include "internal/signing/verifier.h"
#include "tests/support/temp_dir.h"

namespace tessaron::testsupport {

// One agent key for the whole test binary: generating a 2048-bit key takes a
// noticeable moment.
inline const EVP_PKEY* agentKey() {
  static control::PrivateKey key = [] {
    auto made = control::createEnrollmentMaterial();
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }();
  return key.get();
}

// A verifier of the agent key's signatures.
inline signing::Verifier agentVerifier() {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(agentKey(), &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return signing::NewVerifier(base::EncodePemBlock("PUBLIC KEY", bytes)).value();
}

// Writes agent.key and an identity.json with counter into dir, or into its
// subfolder sub (created when missing), and returns that folder's path.
inline std::string writeIdentity(const TempDir& dir, uint64_t counter,
                                 std::string agentID = "agent-1", const std::string& sub = "") {
  const std::string prefix = sub.empty() ? "" : sub + "/";
  auto pem = control::encodePrivateKeyPem(agentKey());
  EXPECT_TRUE(pem.has_value());
  const std::string keyPath = dir.write(prefix + "agent.key", pem.value_or(""));
  // As the agent writes it: a key others can read is refused at start-up.
  std::filesystem::permissions(
      keyPath, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  dir.write(prefix + "identity.json",
            "{\"agent_id\":\"" + agentID + "\",\"private_key_path\":\"" + keyPath +
                "\",\"request_counter\":" + std::to_string(counter) + "}");
  return dir.file(sub);
}

// A PEM CERTIFICATE block of a new self-signed EC certificate named cn.
inline std::string selfSignedCertificatePem(const std::string& cn) {
  signing::OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  signing::OpenSslPtr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  EXPECT_GT(len, 0);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return base::EncodePemBlock("CERTIFICATE", bytes);
}

}  // namespace tessaron::testsupport
