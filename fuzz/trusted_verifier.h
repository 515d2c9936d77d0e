// The verifier of the fuzz targets that check signatures: the public key whose
// private half signed the seeds (trusted_key.h, written by make_signed_seeds.py).
#pragma once

#include <utility>

#include "fuzz/check.h"
#include "fuzz/trusted_key.h"
#include "internal/signing/verifier.h"

namespace tessaron::fuzz {

inline const signing::Verifier& trustedVerifier() {
  static const signing::Verifier verifier = [] {
    auto v = signing::NewVerifier(kTrustedKeyPem);
    FUZZ_CHECK(v.has_value());
    return std::move(*v);
  }();
  return verifier;
}

}  // namespace tessaron::fuzz
