// The JSON exchange with the control plane shared by enrolment and the signed
// calls: URL building, the answer's size and status checks, and the unsigned
// doJSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/control/http_client.h"
#include "internal/model/json.h"

namespace tessaron::control {

// Answers may hold at most this many (decoded) bytes.
inline constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;
// Error messages quote at most this many bytes of an answer's body.
inline constexpr size_t kErrorExcerptBytes = 500;

inline constexpr std::string_view kEnrollmentPath = "/api/v1/tessaron/enrollment";

// The HTTPS client of enrolment and the signed client; NewPublicHTTPClient
// hands the update checker the same kind. Errors are rootPool's, unchanged.
[[nodiscard]] base::Result<HttpClient> unauthenticatedHTTPClient(const config::Config& config);

// url without its trailing "/" characters.
[[nodiscard]] std::string_view withoutTrailingSlashes(std::string_view url);

// baseURL without its trailing "/" characters, followed by path.
[[nodiscard]] std::string endpoint(std::string_view baseURL, std::string_view path);

// "control plane returned HTTP <status>: <excerpt>", the excerpt being the
// body without white space at either end, cut after 500 bytes (possibly
// inside a multi-byte character).
[[nodiscard]] base::Error responseError(long status, std::string_view body);

// Sends request and returns the answer's body, checked: the client's error
// unchanged; "control plane response exceeded size limit" for more than 4 MiB,
// whatever the status; responseError for a status outside 200..299.
[[nodiscard]] base::Result<std::string> exchangeChecked(const HttpClient& client,
                                                        const HttpRequest& request);

// Stands for "no record" as the request or the answer of doJSON and
// doSignedJSON.
struct None {};
inline constexpr None kNone{};

// The body of a request record: compact JSON, or nullopt for kNone. The
// encoder's error unchanged.
template <class Req>
[[nodiscard]] base::Result<std::optional<std::string>> encodeBody(const Req& request) {
  if constexpr (std::is_same_v<Req, None>) {
    return std::nullopt;
  } else {
    TESSARON_ASSIGN_OR_RETURN(std::string body, model::json::Encode(request));
    return body;
  }
}

// The exchange that doJSON and doSignedJSON share: exchangeChecked, then, when
// answer is a record (not kNone) and the body is not empty, the body decoded
// into answer. A decoding error is wrapped as "<decodeContext>: <cause>", or
// returned unchanged when decodeContext is empty.
template <class Resp>
[[nodiscard]] base::Status exchangeJSON(const HttpClient& client, const HttpRequest& request,
                                        Resp& answer, std::string_view decodeContext) {
  TESSARON_ASSIGN_OR_RETURN(std::string text, exchangeChecked(client, request));
  if constexpr (!std::is_same_v<std::remove_const_t<Resp>, None>) {
    if (!text.empty()) {
      auto decoded = model::json::Decode<Resp>(text);
      if (!decoded) {
        if (decodeContext.empty()) return std::unexpected(decoded.error());
        return base::Fail(base::Error::Wrap(std::string(decodeContext), decoded.error()));
      }
      answer = std::move(*decoded);
    }
  }
  return {};
}

// One unsigned JSON exchange: request (a record, or kNone for no body) is sent
// as compact JSON with "Content-Type" and "Accept" set to "application/json";
// a non-empty answer body is decoded into answer (a record, or kNone to ignore
// it); redirects are followed only within the URL's origin. Errors are returned unchanged: the
// encoder's, the URL parser's, exchangeChecked's and the decoder's.
template <class Req, class Resp>
[[nodiscard]] base::Status doJSON(const base::Context& context, const HttpClient& client,
                                  std::string method, std::string url, const Req& request,
                                  Resp& answer) {
  TESSARON_ASSIGN_OR_RETURN(std::optional<std::string> body, encodeBody(request));
  TESSARON_ASSIGN_OR_RETURN(HttpRequest http, NewHttpRequest(context, std::move(method),
                                                             std::move(url), std::move(body)));
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // The one unsigned exchange is the enrolment, whose body carries the
  // one-time token: it must not be handed to another host by a redirect.
  http.redirects = RedirectScope::kSameOriginEnrolment;
  return exchangeJSON(client, http, answer, "");
}

}  // namespace tessaron::control
