// OpenSSL objects owned by std::unique_ptr, and OpenSSL's per-thread error
// queue: the one way the signing and control packages hold and release the
// one and read or drop the other.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::signing {

// Frees each kind of OpenSSL object with its own free function.
struct OpenSslFree {
  void operator()(BIGNUM* p) const;  // cleared first: it may be a private number
  void operator()(BN_CTX* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(OSSL_DECODER_CTX* p) const;
  void operator()(OSSL_ENCODER_CTX* p) const;
  void operator()(OSSL_PARAM* p) const;
  void operator()(OSSL_PARAM_BLD* p) const;
  void operator()(X509* p) const;
  void operator()(X509_STORE* p) const;
};

// An owned OpenSSL object; null when the call that made it failed.
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// "<what>: <OpenSSL's reason>" from the most recent entry of the calling
// thread's error queue, which is emptied so that a later failure does not
// report a stale reason; "<what>: unknown error" when the queue is empty.
[[nodiscard]] base::Error OpenSslError(std::string_view what);

// Starts OpenSSL without the machine's configuration file (openssl.cnf, or
// the one OPENSSL_CONF names): its settings are written for the machine's
// OpenSSL, not for the agent's, and the agent sets its own TLS floor and
// algorithms. Call it first thing in main, before anything else uses OpenSSL
// (OpenSSL reads the file at its first use otherwise). Fails with
// "initialise OpenSSL: <reason>".
[[nodiscard]] base::Status InitOpenSsl();

// Sets a mark on the calling thread's error queue and drops everything queued
// after it on destruction, so that a failure that is expected (a key that does
// not parse, a signature that does not verify, a missing system root) leaves no
// entries behind for unrelated code on the same thread.
class ErrorQueueMark {
 public:
  ErrorQueueMark();
  ~ErrorQueueMark();
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

}  // namespace tessaron::signing
