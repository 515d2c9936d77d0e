// An HTTP transport that plays a script: each exchange the client makes must
// be the next one the test expects, and gets the answer written beside it (a
// status with a body and a redirect target, or a transport failure). Every
// request is recorded as the transport received it, so a test sees what went
// out, hop by hop, after HttpClient applied its redirect rules.
//
// The body is handed over as libcurl hands it: at most bodyLimit + 1 bytes,
// in pieces to a sink, and a redirect target only when the body stayed within
// the limit. A request that is not the next expected one, or comes after the
// script ended, fails the test and the exchange.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/control/http_client.h"
#include "internal/control/http_transport.h"

namespace tessaron::testsupport {

struct ScriptedExchange {
  // What the client must ask for.
  std::string method = "GET";
  std::string url{};
  // The answer: status, the body (padTo, when larger, fills it up with 'x' to
  // that many bytes, made only as far as the client reads) and, for a 3xx, the
  // absolute target sent as Location.
  long status = 200;
  std::string body{};
  size_t padTo = 0;
  std::string location{};
  // Instead of an answer, the transport fails with this reason (a refused
  // connection, a TLS failure, a time limit).
  std::optional<std::string> failure{};
};

// A request as the transport received it.
struct SentRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  size_t bodyLimit = 0;
  bool plainHTTP = false;
  bool streamed = false;  // the body went to a sink

  // The value of the header name (ASCII case ignored), if it was sent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::EqualFoldAscii(h.first, name)) return h.second;
    }
    return std::nullopt;
  }
};

class HttpScript {
 public:
  HttpScript() : HttpScript(std::vector<ScriptedExchange>{}) {}
  explicit HttpScript(std::vector<ScriptedExchange> exchanges) : state_(std::make_shared<State>()) {
    state_->script = std::move(exchanges);
  }

  // Appends exchanges to the end of the script.
  void Then(std::vector<ScriptedExchange> exchanges) {
    std::lock_guard lock(state_->mu);
    for (auto& e : exchanges) state_->script.push_back(std::move(e));
  }

  // A client over this script; several may share it.
  [[nodiscard]] control::HttpClient Client(control::HttpClientOptions options = {}) const {
    return control::HttpClient(std::make_unique<Transport>(state_), std::move(options));
  }

  [[nodiscard]] std::vector<SentRequest> Sent() const {
    std::lock_guard lock(state_->mu);
    return state_->sent;
  }
  // "<METHOD> <url>" of each request sent, in order.
  [[nodiscard]] std::vector<std::string> SentLines() const {
    std::vector<std::string> lines;
    for (const auto& r : Sent()) lines.push_back(r.method + " " + r.url);
    return lines;
  }
  // How many scripted exchanges were not asked for.
  [[nodiscard]] size_t Left() const {
    std::lock_guard lock(state_->mu);
    return state_->script.size() - state_->next;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<ScriptedExchange> script;
    size_t next = 0;
    std::vector<SentRequest> sent;
  };

  class Transport final : public control::HttpTransport {
   public:
    explicit Transport(std::shared_ptr<State> state) : state_(std::move(state)) {}

    base::Result<Answer> Perform(const control::HttpRequest& request,
                                 std::chrono::milliseconds /*timeout*/, size_t bodyLimit,
                                 bool plainHTTP, control::BodySink* sink) override {
      if (auto err = request.context.Err()) return base::Fail(*err);
      ScriptedExchange e;
      {
        std::lock_guard lock(state_->mu);
        state_->sent.push_back(SentRequest{request.method, request.url, request.headers,
                                           request.body, bodyLimit, plainHTTP, sink != nullptr});
        const std::string asked = request.method + " " + request.url;
        if (state_->next == state_->script.size()) {
          ADD_FAILURE() << "unscripted request " << asked;
          return base::Fail("unscripted request " + asked);
        }
        e = state_->script[state_->next++];
        if (e.method != request.method || e.url != request.url) {
          ADD_FAILURE() << "request " << asked << ", expected " << e.method << " " << e.url;
          return base::Fail("unexpected request " + asked);
        }
      }
      if (e.failure) return base::Fail(*e.failure);

      const size_t total = std::max(e.body.size(), e.padTo);
      const size_t keep = std::min(total, bodyLimit + 1);
      Answer answer;
      answer.status = e.status;
      answer.bodySize = keep;
      if (keep <= bodyLimit && e.status >= 300 && e.status < 400) answer.location = e.location;
      // Pieces of at most 64 KiB, as a transfer delivers them.
      constexpr size_t kPiece = 64 * 1024;
      for (size_t at = 0; at < keep; at += kPiece) {
        const size_t n = std::min(kPiece, keep - at);
        std::string piece = at < e.body.size() ? e.body.substr(at, n) : std::string();
        piece.resize(n, 'x');
        if (sink == nullptr) {
          answer.body += piece;
        } else if (auto written = sink->Write(piece); !written) {
          return base::Fail(written.error());
        }
      }
      return answer;
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace tessaron::testsupport
