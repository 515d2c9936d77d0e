// Keeping OpenSSL's per-thread error queue as it was around a check.
#pragma once

#include <openssl/err.h>

namespace tessaron::signing {

// Sets a mark on the calling thread's error queue and drops everything queued
// after it on destruction, so that a key that fails to parse or a signature
// that fails to verify leaves no entries behind for unrelated code on the same
// thread.
class ErrorQueueMark {
 public:
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

}  // namespace tessaron::signing
