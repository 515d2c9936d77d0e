// The layer under HttpClient where a request becomes bytes on the wire and an
// answer comes back. HttpClient keeps the rules (schemes, the time limit,
// which redirect to follow and how); a transport makes one exchange as it is
// told. CurlSession is the transport of the agent; tests hand HttpClient one
// that plays a script.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/control/http_client.h"

namespace tessaron::control {

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  struct Answer {
    long status = 0;
    std::string body;      // at most bodyLimit + 1 decoded bytes; empty with a sink
    size_t bodySize = 0;   // decoded bytes read, at most bodyLimit + 1
    std::string location;  // the absolute redirect target of a 3xx answer, or empty
  };

  // One exchange of request (whose URL scheme the caller has checked) within
  // timeout, no redirect followed; plainHTTP admits the http scheme besides
  // https. Reads at most bodyLimit + 1 decoded bytes of the body and stops
  // there; location is only given when the body stayed within the limit. The
  // body goes to sink when one is given, else into the answer. Errors: the
  // transport's reason, the context's error when it ended (checked before
  // anything is sent), or the sink's first error. One call at a time.
  [[nodiscard]] virtual base::Result<Answer> Perform(const HttpRequest& request,
                                                     std::chrono::milliseconds timeout,
                                                     size_t bodyLimit, bool plainHTTP,
                                                     BodySink* sink) = 0;
};

}  // namespace tessaron::control
