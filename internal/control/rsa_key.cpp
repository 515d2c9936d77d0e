#include "internal/control/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>

#include "internal/base/pem.h"

namespace tessaron::control {
namespace {

using signing::OpenSslError;
using signing::OpenSslPtr;

base::Result<OpenSslPtr<BIGNUM>> bigParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return base::Fail(OpenSslError("read RSA key"));
  return OpenSslPtr<BIGNUM>(bn);
}

// Whether the numbers of a two-prime key belong together: n = p·q, e·d ≡ 1
// modulo p−1 and modulo q−1, the CRT exponents are d modulo p−1 and q−1, and
// the coefficient is q⁻¹ modulo p. That is what signing relies on. Unlike
// OpenSSL's pairwise check it does not test p and q for primality, which costs
// tens of milliseconds at every start for a key the agent made itself. A key
// of more than two primes gets OpenSSL's full check.
base::Status checkKeyNumbers(const EVP_PKEY* key) {
  const base::Error inconsistent("inconsistent RSA private key");
  signing::ErrorQueueMark mark;  // the absent third factor, a failed operation
  BIGNUM* third = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
    BN_clear_free(third);
    OpenSslPtr<EVP_PKEY_CTX> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
      return base::Fail(OpenSslError(inconsistent.message()));
    }
    return {};
  }
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> n, bigParam(key, OSSL_PKEY_PARAM_RSA_N));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> e, bigParam(key, OSSL_PKEY_PARAM_RSA_E));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> d, bigParam(key, OSSL_PKEY_PARAM_RSA_D));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> p, bigParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> q, bigParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> dp, bigParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> dq, bigParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> qinv,
                            bigParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  OpenSslPtr<BN_CTX> ctx(BN_CTX_secure_new());
  OpenSslPtr<BIGNUM> t(BN_secure_new());
  OpenSslPtr<BIGNUM> less(BN_secure_new());
  if (!ctx || !t || !less) return base::Fail(OpenSslError("check RSA private key"));
  // A failed operation (a modulus of zero, say) counts as a mismatch.
  bool ok = BN_mul(t.get(), p.get(), q.get(), ctx.get()) == 1 && BN_cmp(t.get(), n.get()) == 0;
  for (const auto& [prime, crt] : {std::pair{p.get(), dp.get()}, std::pair{q.get(), dq.get()}}) {
    ok = ok && BN_sub(less.get(), prime, BN_value_one()) == 1 &&
         BN_mod_mul(t.get(), e.get(), d.get(), less.get(), ctx.get()) == 1 && BN_is_one(t.get()) &&
         BN_nnmod(t.get(), d.get(), less.get(), ctx.get()) == 1 && BN_cmp(t.get(), crt) == 0;
  }
  ok =
      ok && BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get()) == 1 && BN_is_one(t.get());
  if (!ok) return base::Fail(inconsistent);
  return {};
}

}  // namespace

base::Result<PrivateKey> createEnrollmentMaterial() {
  auto fail = [] {
    return base::Fail(base::Error::Wrap("generate agent key", OpenSslError("RSA key generation")));
  };
  OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return fail();
  OpenSslPtr<BIGNUM> e(BN_new());
  if (!e || BN_set_word(e.get(), RSA_F4) != 1) return fail();
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kAgentKeyBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    return fail();
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return fail();
  return PrivateKey(key);
}

base::Result<std::string> encodePrivateKeyPem(const EVP_PKEY* key) {
  // "type-specific" is the PKCS #1 RSAPrivateKey structure for an RSA key.
  OpenSslPtr<OSSL_ENCODER_CTX> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &der, &len) != 1) {
    return base::Fail(OpenSslError("encode agent private key"));
  }
  std::string bytes(reinterpret_cast<const char*>(der), len);
  OPENSSL_clear_free(der, len);
  std::string pem = base::EncodePemBlock(kAgentKeyLabel, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return pem;
}

base::Result<PrivateKey> parsePkcs1PrivateKey(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  OpenSslPtr<OSSL_DECODER_CTX> dec(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dec) return base::Fail(OpenSslError("set up key decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(dec.get(), &data, &left) != 1 || raw == nullptr) {
    return base::Fail(OpenSslError("not a PKCS #1 RSA private key"));
  }
  PrivateKey key(raw);
  if (left != 0) return base::Fail("trailing data after the RSA private key");
  // A file whose numbers do not belong together would sign garbage that the
  // control plane rejects; say so at start-up instead.
  TESSARON_TRY(checkKeyNumbers(key.get()));
  return key;
}

base::Result<std::string> modulusBytes(const EVP_PKEY* key) {
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> n, bigParam(key, OSSL_PKEY_PARAM_RSA_N));
  std::string out(static_cast<size_t>(BN_num_bytes(n.get())), '\0');
  BN_bn2bin(n.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<uint64_t> publicExponent(const EVP_PKEY* key) {
  TESSARON_ASSIGN_OR_RETURN(OpenSslPtr<BIGNUM> e, bigParam(key, OSSL_PKEY_PARAM_RSA_E));
  if (BN_num_bits(e.get()) > 64) return base::Fail("RSA public exponent does not fit 64 bits");
  return static_cast<uint64_t>(BN_get_word(e.get()));
}

std::string exponentBytes(uint64_t exponent) {
  if (exponent == 0) return std::string(1, '\0');
  std::string out;
  for (; exponent != 0; exponent >>= 8) out.insert(out.begin(), static_cast<char>(exponent & 0xFF));
  return out;
}

}  // namespace tessaron::control
