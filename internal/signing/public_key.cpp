// Loading the trusted key: the file, its PEM armour and the two DER forms.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/file_trust.h"
#include "internal/base/pem.h"
#include "internal/signing/openssl.h"
#include "internal/signing/verifier.h"

namespace tessaron::signing {
namespace {

using PkeyPtr = OpenSslPtr<EVP_PKEY>;

// A DER parse that must use up all of der.
template <class Parse>
PkeyPtr parseWhole(std::string_view der, Parse parse) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  PkeyPtr key(parse(&p, static_cast<long>(der.size())));
  if (key && p != start + der.size()) key.reset();  // trailing bytes
  return key;
}

// A plain RSA key (rsaEncryption) with the modulus and exponent of key, so that
// no restriction an RSASSA-PSS key may carry (hash, salt length) applies to
// verification.
PkeyPtr plainRsaKey(const EVP_PKEY* key) {
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &rawN) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
  const OpenSslPtr<BIGNUM> n(rawN);
  const OpenSslPtr<BIGNUM> e(rawE);
  if (!got) return nullptr;
  OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* plain = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &plain, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(plain);
}

}  // namespace

base::Result<Verifier> LoadPublicKey(const std::string& path) {
  auto pem = base::ReadTrustedFile(path, base::Secrecy::kPublic, "read signing public key");
  if (!pem) return base::Fail(pem.error());
  TESSARON_ASSIGN_OR_RETURN(Verifier verifier, NewVerifier(*pem));
  // A short modulus can be factored, and whoever does so signs jobs and
  // updates that the agent runs as root.
  if (verifier.Bits() < kMinTrustedKeyBits) {
    return base::Fail("signing public key has " + std::to_string(verifier.Bits()) +
                      " bits; at least " + std::to_string(kMinTrustedKeyBits) + " are required");
  }
  return verifier;
}

base::Result<Verifier> NewVerifier(std::string_view pem) {
  const auto der = base::FirstPemBlock(pem);
  if (!der) return base::Fail("signing public key is not PEM encoded");

  ErrorQueueMark mark;
  // PKIX SubjectPublicKeyInfo first.
  PkeyPtr parsed =
      parseWhole(*der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  if (parsed) {
    if (!EVP_PKEY_is_a(parsed.get(), "RSA") && !EVP_PKEY_is_a(parsed.get(), "RSA-PSS")) {
      return base::Fail("signing public key must be RSA");
    }
  } else {
    // Then PKCS #1 RSAPublicKey.
    parsed = parseWhole(*der, [](const unsigned char** p, long n) {
      return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n);
    });
    if (!parsed) return base::Fail("could not parse RSA signing public key");
  }
  PkeyPtr key = plainRsaKey(parsed.get());
  if (!key) return base::Fail("could not parse RSA signing public key");
  return Verifier(std::move(key));
}

}  // namespace tessaron::signing
