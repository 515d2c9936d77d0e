// One libcurl transfer at a time over a kept-alive connection pool: the
// transport of HttpClient that knows libcurl. Redirects are not followed here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/control/http_client.h"
#include "internal/control/http_transport.h"
#include "internal/control/root_pool.h"

namespace tessaron::control {

class CurlSession final : public HttpTransport {
 public:
  // A session whose TLS connections trust exactly the roots of roots.
  [[nodiscard]] static base::Result<CurlSession> New(CertStore roots);

  CurlSession(CurlSession&&) noexcept;
  CurlSession& operator=(CurlSession&&) noexcept;
  ~CurlSession() override;

  // HttpTransport::Perform over libcurl; errors carry libcurl's reason.
  [[nodiscard]] base::Result<Answer> Perform(const HttpRequest& request,
                                             std::chrono::milliseconds timeout, size_t bodyLimit,
                                             bool plainHTTP, BodySink* sink) override;

 private:
  struct Handles;
  explicit CurlSession(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace tessaron::control
