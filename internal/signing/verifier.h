// The one trusted RSA public key and the two signature checks every signed
// thing the agent receives must pass: Verify for signed envelopes (jobs and
// detector catalogues) and VerifyDetached for a signature kept apart from its
// data (the update manifest and the artifacts).
//
// Both checks use RSASSA-PSS (RFC 8017) with SHA-256 and MGF1-SHA-256. The salt
// length is read from the signature, so any salt length the key admits
// verifies, and the signature must be exactly as long as the modulus. Every
// signature text is padded standard base64 (see base::Base64Decode).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/signing/openssl.h"

namespace tessaron::signing {

class Verifier;

using Sha256Digest = std::array<uint8_t, 32>;

// The smallest modulus, in bits, of a key the agent trusts at start-up.
inline constexpr int kMinTrustedKeyBits = 2048;

// Reads the key file at path (as configured), once it has passed the checks of
// base::OpenTrustedFile (whose refusals are returned unchanged), and returns
// NewVerifier of its bytes, with NewVerifier's error unchanged. "read signing
// public key: <cause>"
// when the file cannot be read; the cause is of kind base::ErrNotExist() for a
// missing file. A key with a modulus under kMinTrustedKeyBits is refused:
// "signing public key has <n> bits; at least 2048 are required".
[[nodiscard]] base::Result<Verifier> LoadPublicKey(const std::string& path);

// The verifier of the first well-formed PEM block in pem, whatever its label.
// The block holds a DER SubjectPublicKeyInfo of an RSA key or, failing that, a
// DER PKCS #1 RSAPublicKey. A SubjectPublicKeyInfo with the RSASSA-PSS
// algorithm counts as an RSA key: its modulus and exponent are used and its
// parameters ignored, as verification always uses the one scheme above.
// Errors: "signing public key is not PEM encoded" (no well-formed block),
// "signing public key must be RSA" (a SubjectPublicKeyInfo of another kind of
// key), "could not parse RSA signing public key" (neither form).
[[nodiscard]] base::Result<Verifier> NewVerifier(std::string_view pem);

// Holds the trusted key, never changed after construction. Move-only; the
// checks are const, have no side effect and may run on any thread at once.
class Verifier {
 public:
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  // Checks a signed envelope and returns its decoded payload. keyID is not
  // used: every envelope is checked against the one trusted key. The checks run
  // in this order, and the first failure is returned:
  //   algorithm other than "rsa-pss-sha256" in any letter case:
  //     unsupported signature algorithm "<algorithm, quoted with escapes>"
  //   payload not base64: "decode signed payload: <decoder error>"
  //   signature not base64: "decode signature: <decoder error>"
  //   signature does not verify over the decoded payload: "job signature is invalid"
  [[nodiscard]] base::Result<std::string> Verify(std::string_view algorithm, std::string_view keyID,
                                                 std::string_view payload,
                                                 std::string_view signature) const;

  // Checks the base64 signature of data, not trimmed here (callers that read it
  // from a file trim it first):
  //   signature not base64: "decode detached signature: <decoder error>"
  //   signature does not verify over data: "artifact signature is invalid"
  [[nodiscard]] base::Status VerifyDetached(std::string_view data,
                                            std::string_view signature) const;

  // VerifyDetached for data too large to hold, given by its SHA-256 digest:
  // the same key, scheme, checks and errors.
  [[nodiscard]] base::Status VerifyDetachedDigest(const Sha256Digest& digest,
                                                  std::string_view signature) const;

  // The size of the key's modulus in bits; 0 for a moved-from verifier.
  [[nodiscard]] int Bits() const;

 private:
  explicit Verifier(OpenSslPtr<EVP_PKEY> key);
  friend base::Result<Verifier> NewVerifier(std::string_view pem);

  // True when signature is a valid signature of message by key_.
  [[nodiscard]] bool signatureValid(std::string_view message, std::string_view signature) const;
  // True when signature is a valid signature by key_ of a message with digest.
  [[nodiscard]] bool digestSignatureValid(const Sha256Digest& digest,
                                          std::string_view signature) const;

  OpenSslPtr<EVP_PKEY> key_;
};

}  // namespace tessaron::signing
