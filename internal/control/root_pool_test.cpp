// The trusted roots: system roots plus the configured file's certificates.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/pem.h"
#include "internal/control/root_pool.h"
#include "tests/support/control_material.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tessaron::control {
namespace {

using testsupport::TempDir;

// The subjects' common names of the certificates loaded into store so far.
std::vector<std::string> certificateNames(x509_store_st* store) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
  }
  return names;
}

size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// The first certificate of the PEM file at path.
signing::OpenSslPtr<X509> firstCertificate(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  for (const base::PemBlock& block : base::PemBlocks(text.value_or(""))) {
    const auto* der = reinterpret_cast<const unsigned char*>(block.bytes.data());
    if (block.label == "CERTIFICATE") {
      return signing::OpenSslPtr<X509>(
          d2i_X509(nullptr, &der, static_cast<long>(block.bytes.size())));
    }
  }
  return nullptr;
}

// One of the system roots: the first of the system's bundle file
// (ca-certificates).
signing::OpenSslPtr<X509> aSystemRoot() { return firstCertificate(X509_get_default_cert_file()); }

// Whether cert verifies as a chain of its own against store.
bool trusted(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Where the system keeps its roots (SSL_CERT_DIR and SSL_CERT_FILE; null:
// not set, OpenSSL's default), and that neither place is read before a chain
// needs it.
TEST(RootPool, SystemRoots) {
  TempDir tmp;
  const std::string named = tmp.write("named.pem", testsupport::selfSignedCertificatePem("Named"));
  const std::string emptyDir = tmp.file("empty");
  std::filesystem::create_directory(emptyDir);
  auto root = aSystemRoot();
  ASSERT_NE(root, nullptr);
  auto namedCert = firstCertificate(named);
  struct Case {
    const char* name;
    const char* dir;
    const char* file;
    bool systemRootTrusted;
    bool namedTrusted;
    bool bundleParsed;  // by the system root's lookup: more than that one certificate
  } cases[] = {
      // The hashed directory answers: the bundle is not parsed for it.
      {"defaults", nullptr, nullptr, true, false, false},
      // No hashed names in the directory: the bundle file answers.
      {"directory without hashed names", emptyDir.c_str(), nullptr, true, false, true},
      {"file named", emptyDir.c_str(), named.c_str(), false, true, false},
      {"both missing", "/nonexistent", "/nonexistent/file.pem", false, false, false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv dir(X509_get_default_cert_dir_env(), c.dir);
    testsupport::ScopedEnv file(X509_get_default_cert_file_env(), c.file);
    auto pool = rootPool("");
    ASSERT_TRUE(pool.has_value()) << c.name << ": " << pool.error().message();
    EXPECT_TRUE(certificateNames(pool->get()).empty()) << c.name;
    EXPECT_EQ(trusted(pool->get(), root.get()), c.systemRootTrusted) << c.name;
    EXPECT_EQ(certificateNames(pool->get()).size() > 1, c.bundleParsed) << c.name;
    EXPECT_EQ(trusted(pool->get(), namedCert.get()), c.namedTrusted) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(RootPool, AddsTheFilesCertificatesAndKeepsTheSystemRoots) {
  TempDir tmp;
  const std::string good = testsupport::selfSignedCertificatePem("Good Root");
  const std::string second = testsupport::selfSignedCertificatePem("Second Root");
  const std::string withHeaders =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + good.substr(good.find('\n') + 1);
  const std::string path =
      tmp.write("roots.pem", "intro text\n" + base::EncodePemBlock("CERTIFICATE", "not DER") +
                                 good + base::EncodePemBlock("PRIVATE KEY", "k") +
                                 base::EncodePemBlock("TRUSTED CERTIFICATE", "x") + second);
  testsupport::ScopedEnv dir(X509_get_default_cert_dir_env(), nullptr);
  testsupport::ScopedEnv file(X509_get_default_cert_file_env(), nullptr);
  auto pool = rootPool(tmp.path().string() + "//./roots.pem");
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  const auto names = certificateNames(pool->get());
  EXPECT_EQ(count(names, "Good Root"), 1u);
  EXPECT_EQ(count(names, "Second Root"), 1u);
  EXPECT_EQ(names.size(), 2u);
  auto root = aSystemRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(trusted(pool->get(), root.get()));

  // A block with headers is not taken, even when its certificate is fine.
  const std::string headerOnly = tmp.write("headers.pem", withHeaders);
  auto refused = rootPool(headerOnly);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "root_ca_path did not contain a valid certificate");
}

TEST(RootPool, FilesWithoutAUsableCertificate) {
  TempDir tmp;
  const std::string keyOnly = encodePrivateKeyPem(testsupport::agentKey()).value();
  for (const std::string& content : {keyOnly, std::string(), std::string("junk"),
                                     base::EncodePemBlock("CERTIFICATE", "broken")}) {
    auto pool = rootPool(tmp.write("roots.pem", content));
    ASSERT_FALSE(pool.has_value()) << content;
    EXPECT_EQ(pool.error().message(), "root_ca_path did not contain a valid certificate");
  }
  auto missing = rootPool(tmp.file("none.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "read root CA: open " + tmp.file("none.pem") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

}  // namespace
}  // namespace tessaron::control
