// identity.json and agent.key: their exact form, loading and its failures, the
// request counter and the private key file.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_trust.h"
#include "internal/control/identity.h"
#include "internal/control/identity_internal.h"
#include "tests/support/control_material.h"
#include "tests/support/control_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace tessaron::control {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SaveIdentity, WritesKeyThenIdentityWithExactFormAndModes) {
  TempDir tmp;
  const std::string data = tmp.file("a/b/data");  // parents missing too
  auto identity = saveIdentity(data + "/", "agent-7", testsupport::agentKey());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();

  EXPECT_EQ((*identity)->AgentID(), "agent-7");
  EXPECT_EQ((*identity)->PrivateKeyPath(), data + "/agent.key");
  EXPECT_EQ((*identity)->RequestCounter(), 0u);
  EXPECT_EQ(TestPeer::identityPath(**identity), data + "/identity.json");
  EXPECT_EQ(ReadFile(data + "/identity.json"),
            "{\n  \"agent_id\": \"agent-7\",\n  \"private_key_path\": \"" + data +
                "/agent.key\",\n  \"request_counter\": 0\n}\n");
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
  EXPECT_EQ(modeOf(data + "/identity.json"), 0600u);
  EXPECT_EQ(modeOf(data + "/agent.key"), 0600u);

  const std::string pem = ReadFile(data + "/agent.key");
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_TRUE(pem.ends_with("-----END RSA PRIVATE KEY-----\n"));

  // What was written reads back as the same key.
  auto loaded = LoadIdentity(data);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto key = TestPeer::privateKey(**loaded);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), testsupport::agentKey()), 1);
}

TEST(SaveIdentity, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(saveIdentity(tmp.path().string(), "a", testsupport::agentKey()).has_value());
  EXPECT_EQ(modeOf(tmp.path().string()), 0755u);
}

TEST(SaveIdentity, KeyFileThatCannotBeWritten) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.file("agent.key.tmp"));
  std::filesystem::create_directory(tmp.file("agent.key.tmp/x"));  // not removable as a file
  auto identity = saveIdentity(tmp.path().string(), "a", testsupport::agentKey());
  ASSERT_FALSE(identity.has_value());
  EXPECT_TRUE(identity.error().message().starts_with("save private key: "))
      << identity.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp.file("identity.json")));
}

TEST(LoadIdentity, Failures) {
  struct Case {
    const char* name;
    std::string content;  // of identity.json
    std::string prefix;   // of the message
  } cases[] = {
      {"empty agent id", R"({"agent_id":"","private_key_path":"/k","request_counter":1})",
       "stored identity is incomplete"},
      {"no key path", R"({"agent_id":"a","request_counter":1})", "stored identity is incomplete"},
      {"null document", "null", "stored identity is incomplete"},
      {"not json", "agent-1", "parse identity: "},
      {"empty file", "", "parse identity: "},
      {"counter of 2^64",
       R"({"agent_id":"a","private_key_path":"/k","request_counter":18446744073709551616})",
       "parse identity: "},
      {"negative counter", R"({"agent_id":"a","private_key_path":"/k","request_counter":-1})",
       "parse identity: "},
      {"counter as text", R"({"agent_id":"a","private_key_path":"/k","request_counter":"1"})",
       "parse identity: "},
      // The id goes into a request header, where a line break would start a
      // header of its own.
      {"CR LF in agent id",
       R"({"agent_id":"a\r\nX-Injected: 1","private_key_path":"/k","request_counter":1})",
       "stored identity has an invalid agent id"},
      {"NUL in agent id", R"({"agent_id":"a\u0000","private_key_path":"/k","request_counter":1})",
       "stored identity has an invalid agent id"},
      {"DEL in agent id", R"({"agent_id":"a\u007f","private_key_path":"/k","request_counter":1})",
       "stored identity has an invalid agent id"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("identity.json", c.content);
    auto got = LoadIdentity(tmp.path().string());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix))
        << c.name << ": " << got.error().message();
    EXPECT_FALSE(got.error().Is(base::ErrNotExist())) << c.name;
  }
}

TEST(LoadIdentity, MissingFileOrDirectoryIsNotExist) {
  TempDir tmp;
  for (const std::string& dir : {tmp.path().string(), tmp.file("no/such/dir")}) {
    auto got = LoadIdentity(dir);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::ErrNotExist())) << got.error().message();
  }
  // A directory in place of the file is not "missing".
  std::filesystem::create_directory(tmp.file("identity.json"));
  auto got = LoadIdentity(tmp.path().string());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(base::ErrNotExist())) << got.error().message();
}

TEST(LoadIdentity, FifoFailsAtOnceWithTheReadError) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo(tmp.file("identity.json").c_str(), 0600), 0);
  testsupport::Watchdog watchdog("LoadIdentity of a FIFO");
  auto got = LoadIdentity(tmp.path().string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("read " + tmp.file("identity.json") + ": "))
      << got.error().message();
  EXPECT_FALSE(got.error().Is(base::ErrNotExist())) << got.error().message();
}

TEST(LoadIdentity, UnknownKeysAndCaseFoldedKeys) {
  TempDir tmp;
  tmp.write(
      "identity.json",
      R"({"AGENT_ID":"a","private_key_path":"k","request_counter":18446744073709551615,"x":1})");
  auto got = LoadIdentity(tmp.path().string() + "//./");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->AgentID(), "a");
  EXPECT_EQ((*got)->RequestCounter(), UINT64_MAX);
  EXPECT_EQ(TestPeer::identityPath(**got), tmp.file("identity.json"));
}

TEST(NextCounter, PersistsEachValueBeforeHandingItOut) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 0);
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  for (uint64_t want = 1; want <= 3; ++want) {
    auto got = TestPeer::nextCounter(**identity);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    auto reread = LoadIdentity(tmp.path().string());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ((*reread)->RequestCounter(), want);
  }
  EXPECT_EQ(modeOf(tmp.file("identity.json")), 0600u);
}

TEST(NextCounter, LastValueThenExhausted) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, UINT64_MAX - 1);
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  auto last = TestPeer::nextCounter(**identity);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, UINT64_MAX);
  EXPECT_NE(ReadFile(tmp.file("identity.json")).find("\"request_counter\": 18446744073709551615\n"),
            std::string::npos);
  for (int i = 0; i < 2; ++i) {
    auto after = TestPeer::nextCounter(**identity);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "agent request counter is exhausted");
    EXPECT_EQ((*identity)->RequestCounter(), UINT64_MAX);
  }
}

TEST(NextCounter, FailedSaveRollsBackAndTheSameValueIsTriedAgain) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 41);
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  const std::string before = ReadFile(tmp.file("identity.json"));
  // A directory where the temporary file goes: the write fails even for root.
  std::filesystem::create_directories(tmp.file("identity.json.tmp/keep"));
  auto failed = TestPeer::nextCounter(**identity);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("save identity: ")) << failed.error().message();
  EXPECT_EQ((*identity)->RequestCounter(), 41u);
  EXPECT_EQ(ReadFile(tmp.file("identity.json")), before);

  std::filesystem::remove_all(tmp.file("identity.json.tmp"));
  auto retried = TestPeer::nextCounter(**identity);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, 42u);
}

TEST(PrivateKey, Failures) {
  auto pkcs8 = [] {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(testsupport::agentKey());
    unsigned char* der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EXPECT_GT(len, 0);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return base::EncodePemBlock("PRIVATE KEY", bytes);
  };
  const std::string rsaPem = encodePrivateKeyPem(testsupport::agentKey()).value();
  struct Case {
    const char* name;
    std::string content;
    std::string prefix;
  } cases[] = {
      {"PKCS #8 label", pkcs8(), "agent private key is not a PKCS#1 RSA key"},
      {"no PEM at all", "not a key", "agent private key is not a PKCS#1 RSA key"},
      {"first block is another label", base::EncodePemBlock("CERTIFICATE", "x") + rsaPem,
       "agent private key is not a PKCS#1 RSA key"},
      {"label in lower case", base::EncodePemBlock("rsa private key", "x"),
       "agent private key is not a PKCS#1 RSA key"},
      {"block that is not DER", base::EncodePemBlock("RSA PRIVATE KEY", "garbage"),
       "parse agent private key: "},
      {"public key in the block",
       base::EncodePemBlock("RSA PRIVATE KEY", std::string("\x30\x03\x02\x01\x01", 5)),
       "parse agent private key: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    testsupport::writeIdentity(tmp, 0);
    tmp.write("agent.key", c.content);
    auto identity = LoadIdentity(tmp.path().string());
    ASSERT_TRUE(identity.has_value());
    auto key = TestPeer::privateKey(**identity);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_TRUE(key.error().message().starts_with(c.prefix))
        << c.name << ": " << key.error().message();
  }

  TempDir tmp;
  testsupport::writeIdentity(tmp, 0);
  std::filesystem::remove(tmp.file("agent.key"));
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  auto key = TestPeer::privateKey(**identity);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "read agent private key: open " + tmp.file("agent.key") +
                                       ": No such file or directory");
}

TEST(PrivateKey, CheckedLikeAgentKeyWhereverIdentityJsonPointsIt) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 0, "agent-1", "data");
  const std::string pem = testsupport::ReadFile(tmp.file("data/agent.key"));
  const std::string elsewhere = tmp.write("elsewhere/agent.key", pem);
  tmp.write("data/identity.json", "{\"agent_id\":\"agent-1\",\"private_key_path\":\"" + elsewhere +
                                      "\",\"request_counter\":0}");
  struct Case {
    std::string chmodPath;
    mode_t mode;
    std::string want;  // "" when the key is read
  } cases[] = {
      {elsewhere, 0600, ""},
      {elsewhere, 0666, "insecure file " + elsewhere + ": writable by other users (mode 0666)"},
      {elsewhere, 0604, "insecure file " + elsewhere + ": readable by other users (mode 0604)"},
      {tmp.file("elsewhere"), 0777,
       "insecure directory " + tmp.file("elsewhere") + ": writable by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), c.mode), 0);
    auto identity = LoadIdentity(tmp.file("data"));
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    auto key = TestPeer::privateKey(**identity);
    EXPECT_EQ(key ? "" : key.error().message(), c.want);
    if (!c.want.empty() && !key) {
      EXPECT_TRUE(key.error().Is(base::ErrUntrusted()));
    }
    ASSERT_EQ(::chmod(c.chmodPath.c_str(), c.chmodPath == elsewhere ? 0600 : 0755), 0);
  }
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
  auto identity = LoadIdentity(tmp.file("data"));
  ASSERT_TRUE(identity.has_value());
  auto key = TestPeer::privateKey(**identity);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "insecure file " + elsewhere + ": owned by another user (mode 0600, owner nobody)");
}

// agent.key holding the test key with one of its numbers replaced by
// change(number).
std::string keyPemWithChangedNumber(const char* name, void (*change)(BIGNUM*)) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  signing::OpenSslPtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  std::vector<signing::OpenSslPtr<BIGNUM>> numbers;
  for (const char* each : names) {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(testsupport::agentKey(), each, &number), 1) << each;
    if (std::string_view(each) == name) change(number);
    numbers.emplace_back(number);
    OSSL_PARAM_BLD_push_BN(build.get(), each, number);
  }
  signing::OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  signing::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
  PrivateKey key(raw);
  return encodePrivateKeyPem(key.get()).value();
}

TEST(PrivateKey, NumbersThatDoNotBelongTogether) {
  auto plusTwo = [](BIGNUM* n) { BN_add_word(n, 2); };
  auto one = [](BIGNUM* n) { BN_one(n); };
  struct Case {
    const char* number;
    void (*change)(BIGNUM*);
  } cases[] = {
      {OSSL_PKEY_PARAM_RSA_N, plusTwo},          // n is not p·q
      {OSSL_PKEY_PARAM_RSA_D, plusTwo},          // the CRT numbers alone would still sign
      {OSSL_PKEY_PARAM_RSA_E, plusTwo},          // signatures that the public key refuses
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, plusTwo},  // d mod (p-1)
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, plusTwo},  // d mod (q-1)
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, plusTwo},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, one},  // p - 1 = 0: no modulus to reduce by
  };
  for (const auto& c : cases) {
    TempDir tmp;
    testsupport::writeIdentity(tmp, 0);
    tmp.write("agent.key", keyPemWithChangedNumber(c.number, c.change));
    auto identity = LoadIdentity(tmp.path().string());
    ASSERT_TRUE(identity.has_value());
    auto key = TestPeer::privateKey(**identity);
    ASSERT_FALSE(key.has_value()) << c.number;
    EXPECT_EQ(key.error().message(), "parse agent private key: inconsistent RSA private key")
        << c.number;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.number;
  }
}

TEST(PrivateKey, KeyOfThreePrimesGetsTheFullCheck) {
  signing::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3), 1);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_generate(ctx.get(), &raw), 1);
  PrivateKey threePrimes(raw);
  TempDir tmp;
  testsupport::writeIdentity(tmp, 0);
  tmp.write("agent.key", encodePrivateKeyPem(threePrimes.get()).value());
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  auto key = TestPeer::privateKey(**identity);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), threePrimes.get()), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PrivateKey, TextAroundTheBlockAndLaterBlocksAreIgnored) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 0);
  const std::string rsaPem = encodePrivateKeyPem(testsupport::agentKey()).value();
  tmp.write("agent.key", "comment\n" + rsaPem + base::EncodePemBlock("CERTIFICATE", "x"));
  auto identity = LoadIdentity(tmp.path().string());
  ASSERT_TRUE(identity.has_value());
  auto key = TestPeer::privateKey(**identity);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), testsupport::agentKey()), 1);
}

}  // namespace
}  // namespace tessaron::control
