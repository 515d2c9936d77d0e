// The HTTPS client of every exchange with the control plane and the release
// storage.
//
// One client owns one connection pool: connections are kept alive and reused by
// later requests of the same client. Each client speaks HTTP/1.1 only, over TLS
// 1.2 or later, verifies the server's chain against its trusted roots and its
// name against the URL's host, uses no proxy whatever the environment says, asks
// for gzip and hands back decoded bytes, and follows at most 10 redirects in a
// row (for a request of RedirectScope::kSameOrigin or kSameOriginEnrolment only
// to the same origin, and only where the request's checkRedirect agrees).
// One time limit covers the whole exchange, redirects and the reading of
// the body included; ending the request's context aborts it promptly.
//
// Plain HTTP is used only when the client was made with allowLocalPlainHTTP and
// the URL's host is localhost, 127.0.0.1 or ::1; a redirect never leads from
// HTTPS to plain HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

namespace tessaron::control {

// Where the client may follow a redirect.
enum class RedirectScope {
  kAnyOrigin,
  // Only to the scheme, host and port of the request's URL: a signed request
  // must not carry its signature and counter to anybody else.
  kSameOrigin,
  // The same for the enrolment request, which carries the one-time token.
  kSameOriginEnrolment,
};

// A prepared request, not yet sent.
struct HttpRequest {
  base::Context context = base::Context::Background();
  std::string method;
  std::string url;
  // Sent in this order. The client adds none of its own besides what HTTP
  // needs (Host, Content-Length, Accept-Encoding).
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its length declared; nullopt for a request without a body.
  std::optional<std::string> body;
  RedirectScope redirects = RedirectScope::kAnyOrigin;
  // When set, asked about every redirect target that the scope admits, before
  // it is followed; its error ends the exchange.
  std::function<base::Status(const base::URL& target)> checkRedirect;
};

// A request for method and url bound to context. Fails with the URL parser's
// error ("parse \"<url>\": <reason>") when url does not parse as an absolute
// URL with a host.
[[nodiscard]] base::Result<HttpRequest> NewHttpRequest(const base::Context& context,
                                                       std::string method, std::string url,
                                                       std::optional<std::string> body);

struct HttpResponse {
  long status = 0;
  // The decoded body, cut after bodyLimit + 1 bytes: more than bodyLimit bytes
  // here means the limit was passed (the rest was never read).
  std::string body;
};

// Takes an answer's decoded body piece by piece as it arrives, for bodies too
// large to hold in memory (HttpClient::DoStreamed).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next bytes of the body; an error ends the exchange with it.
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
  // Drops everything written so far: that answer was a redirect, and the body
  // of the next answer follows.
  [[nodiscard]] virtual base::Status Restart() = 0;
};

struct StreamedResponse {
  long status = 0;
  // Bytes handed to the sink, at most bodyLimit + 1: more than bodyLimit means
  // the limit was passed (the rest was never read).
  size_t bodySize = 0;
};

class HttpTransport;

struct HttpClientOptions {
  std::chrono::milliseconds timeout{30000};
  std::string rootCAPath;  // extra trusted roots (see rootPool); empty for none
  bool allowLocalPlainHTTP = false;
};

class HttpClient {
 public:
  // A client over libcurl (CurlSession). Fails with rootPool's error, or when
  // libcurl cannot be set up.
  [[nodiscard]] static base::Result<HttpClient> New(const HttpClientOptions& options);
  // A client whose exchanges go through transport; the trust settings of
  // options are the transport's business, the rest applies as with New.
  HttpClient(std::unique_ptr<HttpTransport> transport, HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends request and reads at most bodyLimit + 1 bytes of the answer's body.
  // Any status is an answer. Errors ("<METHOD> <url>: <reason>", the URL's
  // password hidden) for a transport or TLS failure, the time limit, too many
  // redirects, a refused redirect (to plain HTTP, to another origin for
  // RedirectScope::kSameOrigin and kSameOriginEnrolment, or checkRedirect's
  // error, reachable by Is()) or scheme, and an ended context (then the
  // context's error, reachable by Is()). Safe to call from several threads;
  // exchanges of one client then run one after another.
  [[nodiscard]] base::Result<HttpResponse> Do(const HttpRequest& request, size_t bodyLimit) const;

  // Do, with the body handed to sink as it arrives instead of being kept. The
  // errors are Do's, and the first error of the sink, unchanged.
  [[nodiscard]] base::Result<StreamedResponse> DoStreamed(const HttpRequest& request,
                                                          size_t bodyLimit, BodySink& sink) const;

 private:
  struct Impl;
  // Do and DoStreamed: the body goes to sink, or into the answer without one.
  [[nodiscard]] base::Result<HttpResponse> exchange(const HttpRequest& request, size_t bodyLimit,
                                                    BodySink* sink, size_t& bodySize) const;
  std::unique_ptr<Impl> impl_;
};

// The client for the control plane and the update checker, made from the
// configuration: the roots of root_ca_path, the time limit of
// request_timeout_seconds, plain HTTP to the local machine only with
// allow_insecure_local_http. Each call makes a client with its own connection
// pool. Errors are rootPool's, unchanged.
[[nodiscard]] base::Result<HttpClient> NewPublicHTTPClient(const config::Config& config);

}  // namespace tessaron::control
