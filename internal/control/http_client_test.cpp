// What the HTTPS client decides before and around the network: URL and scheme
// refusals, hidden passwords, the context and the time limit against a silent
// socket, and the redirect rules over a scripted transport.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/control/http_client.h"
#include "tests/support/scripted_transport.h"

namespace tessaron::control {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HttpScript;
using testsupport::ScriptedExchange;

HttpClient makeClient(bool allowLocal,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.allowLocalPlainHTTP = allowLocal;
  auto client = HttpClient::New(options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return std::move(*client);
}

std::string errorOf(const HttpClient& client, const std::string& url,
                    const base::Context& ctx = base::Context::Background()) {
  auto request = NewHttpRequest(ctx, "GET", url, std::nullopt);
  if (!request) return "request: " + request.error().message();
  auto response = client.Do(*request, 100);
  return response ? "answered" : response.error().message();
}

// A loopback socket that takes connections and never says anything: a TLS
// handshake with it waits for ever.
struct SilentServer {
  base::Fd fd;
  int port = 0;
  SilentServer() {
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/x"; }
};

TEST(NewHttpRequest, MalformedUrls) {
  for (const char* url :
       {"", "relative/path", "https:///no-host", "https://exa mple.com/", "mailto:someone"}) {
    auto request = NewHttpRequest(base::Context::Background(), "GET", url, std::nullopt);
    ASSERT_FALSE(request.has_value()) << url;
    EXPECT_TRUE(request.error().message().starts_with("parse ")) << request.error().message();
  }
}

TEST(HttpClient, SchemesAndPlainHttp) {
  struct Case {
    bool allowLocal;
    const char* url;
    const char* want;  // the message after "GET <url>: "
  } cases[] = {
      {false, "http://127.0.0.1:1/x",
       "plain HTTP is only allowed to this machine when explicitly enabled"},
      {true, "http://example.com/x",
       "plain HTTP is only allowed to this machine when explicitly enabled"},
      {true, "http://127.0.0.1.example.com/x",
       "plain HTTP is only allowed to this machine when explicitly enabled"},
      {false, "ftp://127.0.0.1:1/x", "unsupported protocol scheme \"ftp\""},
      {true, "file://localhost/etc/passwd", "unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(makeClient(c.allowLocal), c.url),
              std::string("GET ") + c.url + ": " + c.want);
  }
  // Allowed: the attempt reaches the network (nobody listens on port 1).
  for (const char* url : {"http://127.0.0.1:1/x", "http://localhost:1/x", "http://[::1]:1/x"}) {
    const std::string message = errorOf(makeClient(true), url);
    EXPECT_TRUE(message.starts_with(std::string("GET ") + url + ": ")) << message;
    EXPECT_EQ(message.find("plain HTTP"), std::string::npos) << message;
  }
}

TEST(HttpClient, PasswordsInUrlsAreNotShown) {
  const std::string message = errorOf(makeClient(false), "https://user:s3cret@127.0.0.1:1/x");
  EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  EXPECT_TRUE(message.starts_with("GET https://user:xxxxx@127.0.0.1:1/x: ")) << message;
}

// The bounds below leave room for a loaded machine (a sanitizer build, other
// tests beside): what they tell apart is an end taken from the context (well
// under a second) or the time limit (a few hundred ms) from none at all, the
// silent server holding the request forever and the client's own limit, 60 s.
TEST(HttpClient, EndedContextAbortsPromptly) {
  const HttpClient client = makeClient(false, std::chrono::seconds(60));
  SilentServer silent;

  auto cancelled = base::Context::WithCancel(base::Context::Background()).value();
  cancelled.Cancel();
  auto request = NewHttpRequest(cancelled, "GET", silent.url(), std::nullopt).value();
  auto response = client.Do(request, 100);
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(base::ErrCanceled()));
  EXPECT_EQ(response.error().message(), "GET " + silent.url() + ": context canceled");

  const auto start = Clock::now();
  auto deadline =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200))
          .value();
  request = NewHttpRequest(deadline, "GET", silent.url(), std::nullopt).value();
  response = client.Do(request, 100);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(base::ErrDeadlineExceeded())) << response.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(HttpClient, TimeLimitCoversTheHandshake) {
  SilentServer silent;
  const HttpClient client = makeClient(false, std::chrono::milliseconds(300));
  const auto start = Clock::now();
  const std::string message = errorOf(client, silent.url());
  const auto took = Clock::now() - start;
  EXPECT_TRUE(message.starts_with("GET " + silent.url() + ": ")) << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// hops redirects in a row, from https://h0.example/ to https://h<hops>.example/.
std::vector<ScriptedExchange> redirectChain(int hops) {
  std::vector<ScriptedExchange> chain;
  for (int i = 0; i < hops; ++i) {
    chain.push_back({.url = "https://h" + std::to_string(i) + ".example/",
                     .status = 302,
                     .location = "https://h" + std::to_string(i + 1) + ".example/"});
  }
  return chain;
}

TEST(HttpClient, RedirectRules) {
  const std::string from = "https://cp.example/a";
  struct Case {
    const char* name;
    std::string method = "POST";
    RedirectScope scope = RedirectScope::kAnyOrigin;
    bool refuseByCheck = false;  // checkRedirect refuses every target
    std::vector<ScriptedExchange> script;
    std::string want;  // "<status> <body>" or the error
    std::vector<std::string> sent;
    bool lastHasBody = true;
  } cases[] = {
      {.name = "303 repeats a POST as GET without body",
       .script = {{.method = "POST", .url = from, .status = 303, .location = "https://o.example/b"},
                  {.url = "https://o.example/b", .body = "done"}},
       .want = "200 done",
       .sent = {"POST " + from, "GET https://o.example/b"},
       .lastHasBody = false},
      {.name = "301 and 302 do the same",
       .script = {{.method = "POST", .url = from, .status = 301, .location = "https://o.example/b"},
                  {.url = "https://o.example/b", .status = 302, .location = "https://o.example/c"},
                  {.url = "https://o.example/c", .status = 404, .body = "gone"}},
       .want = "404 gone",
       .sent = {"POST " + from, "GET https://o.example/b", "GET https://o.example/c"},
       .lastHasBody = false},
      {.name = "307 and 308 repeat it as it was",
       .script = {{.method = "POST", .url = from, .status = 307, .location = "https://o.example/b"},
                  {.method = "POST",
                   .url = "https://o.example/b",
                   .status = 308,
                   .location = "https://o.example/c"},
                  {.method = "POST", .url = "https://o.example/c", .body = "kept"}},
       .want = "200 kept",
       .sent = {"POST " + from, "POST https://o.example/b", "POST https://o.example/c"}},
      {.name = "a redirect without a target is the answer",
       .script = {{.method = "POST", .url = from, .status = 302, .body = "moved"}},
       .want = "302 moved",
       .sent = {"POST " + from}},
      {.name = "an oversized redirect is the answer, not followed",
       .script = {{.method = "POST",
                   .url = from,
                   .status = 301,
                   .padTo = 101,
                   .location = "https://o.example/b"}},
       .want = "301 " + std::string(101, 'x'),
       .sent = {"POST " + from}},
      {.name = "signed requests stay on their origin",
       .scope = RedirectScope::kSameOrigin,
       .script =
           {{.method = "POST", .url = from, .status = 307, .location = "https://cp.example:444/a"}},
       .want = "POST " + from + ": refusing a redirect of a signed request to another origin",
       .sent = {"POST " + from}},
      {.name = "so does the enrolment",
       .scope = RedirectScope::kSameOriginEnrolment,
       .script =
           {{.method = "POST", .url = from, .status = 307, .location = "https://x.example/a"}},
       .want = "POST " + from + ": refusing a redirect of the enrolment request to another origin",
       .sent = {"POST " + from}},
      {.name = "the default port is the same origin",
       .scope = RedirectScope::kSameOrigin,
       .script =
           {{.method = "POST", .url = from, .status = 308, .location = "https://CP.example:443/b"},
            {.method = "POST", .url = "https://CP.example:443/b", .body = "ok"}},
       .want = "200 ok",
       .sent = {"POST " + from, "POST https://CP.example:443/b"}},
      {.name = "checkRedirect's refusal ends the exchange",
       .refuseByCheck = true,
       .script = {{.method = "POST", .url = from, .status = 302, .location = "https://o.example/"}},
       .want = "POST " + from + ": no redirects here",
       .sent = {"POST " + from}},
      {.name = "never from HTTPS to plain HTTP",
       .method = "GET",
       .script = {{.url = from, .status = 302, .location = "http://localhost/b"}},
       .want = "GET http://localhost/b: refusing a redirect from HTTPS to plain HTTP",
       .sent = {"GET " + from},
       .lastHasBody = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScript script(c.script);
    const HttpClient client = script.Client();
    auto request =
        NewHttpRequest(base::Context::Background(), c.method, from,
                       c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt)
            .value();
    request.headers = {{"Tessaron-Counter", "7"}};
    if (request.body) request.headers.emplace_back("Content-Type", "application/json");
    request.redirects = c.scope;
    if (c.refuseByCheck) {
      request.checkRedirect = [](const base::URL&) -> base::Status {
        return base::Fail("no redirects here");
      };
    }
    auto answer = client.Do(request, 100);
    EXPECT_EQ(
        answer ? std::to_string(answer->status) + " " + answer->body : answer.error().message(),
        c.want);
    EXPECT_EQ(script.SentLines(), c.sent);
    EXPECT_EQ(script.Left(), 0u);
    const auto sent = script.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body.has_value(), c.lastHasBody);
    EXPECT_EQ(sent.back().header("Content-Type").has_value(), c.lastHasBody);
    // Other headers go along on every hop.
    EXPECT_EQ(sent.back().header("Tessaron-Counter"), "7");
  }
}

TEST(HttpClient, FollowsTenRedirectsInARow) {
  auto request =
      NewHttpRequest(base::Context::Background(), "GET", "https://h0.example/", std::nullopt)
          .value();
  HttpScript ten(redirectChain(10));
  ten.Then({{.url = "https://h10.example/", .body = "end"}});
  auto answer = ten.Client().Do(request, 100);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, "end");
  EXPECT_EQ(ten.Left(), 0u);

  HttpScript eleven(redirectChain(11));
  answer = eleven.Client().Do(request, 100);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "GET https://h10.example/: stopped after 10 redirects");
  EXPECT_EQ(eleven.Sent().size(), 11u);
}

// A sink that records what it was handed, and can refuse.
class RecordingSink final : public BodySink {
 public:
  base::Status Write(std::string_view bytes) override {
    if (failAfter >= 0 && static_cast<long>(got.size() + bytes.size()) > failAfter)
      return base::Fail("disk full");
    got += bytes;
    return {};
  }
  base::Status Restart() override {
    got += "|";
    return {};
  }
  std::string got;
  long failAfter = -1;
};

TEST(HttpClient, StreamedBodiesStartAgainAfterEachRedirect) {
  HttpScript script({{.url = "https://a.example/",
                      .status = 302,
                      .body = "moved",
                      .location = "https://b.example/"},
                     {.url = "https://b.example/", .body = "artifact"},
                     {.url = "https://a.example/", .padTo = 200 * 1024}});
  const HttpClient client = script.Client();
  auto request =
      NewHttpRequest(base::Context::Background(), "GET", "https://a.example/", std::nullopt)
          .value();

  RecordingSink sink;
  auto answer = client.DoStreamed(request, 100, sink);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->bodySize, 8u);
  EXPECT_EQ(sink.got, "moved|artifact");

  // The sink's own error ends the exchange, unchanged but for the request.
  RecordingSink full;
  full.failAfter = 70 * 1024;
  auto refused = client.DoStreamed(request, 100 * 1024, full);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "GET https://a.example/: disk full");
  for (const auto& r : script.Sent()) EXPECT_TRUE(r.streamed);
}

}  // namespace
}  // namespace tessaron::control
