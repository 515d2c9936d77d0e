// What the HTTPS client decides before and around the network: URL and scheme
// refusals, hidden passwords, the context and the time limit. Exchanges with a
// real server are covered by the end-to-end tests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/control/http_client.h"

namespace tessaron::control {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace tessaron::control
