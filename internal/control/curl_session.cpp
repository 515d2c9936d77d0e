#include "internal/control/curl_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/text.h"

namespace tessaron::control {
namespace {

// CURL and CURLM are both void, so each needs its own deleter type.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr const char* kKeyLogVariable = "SSLKEYLOGFILE";

// libcurl opens, and creates, the file that SSLKEYLOGFILE names while it
// initialises, to log TLS secrets into. The variable is hidden for that one
// call, which runs before the agent starts other threads or scripts, and put
// back at once, so that the scripts the agent runs still see it.
CURLcode initWithoutKeyLog() {
  const char* keyLog = std::getenv(kKeyLogVariable);
  if (keyLog == nullptr) return curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string saved = keyLog;
  ::unsetenv(kKeyLogVariable);
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv(kKeyLogVariable, saved.c_str(), 1);
  return code;
}

base::Status globalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = initWithoutKeyLog(); });
  if (code != CURLE_OK)
    return base::Fail(std::string("initialise libcurl: ") + curl_easy_strerror(code));
  return {};
}

// Called by libcurl for every new TLS connection, after its own settings:
// hands the connection the client's roots in place of anything libcurl loaded,
// and takes away any key log callback, so that no TLS secret leaves the
// process even when libcurl was initialised with SSLKEYLOGFILE in view.
CURLcode onSslContext(CURL*, void* sslCtx, void* userData) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(userData));
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  return CURLE_OK;
}

struct Sink {
  std::string body;
  BodySink* out = nullptr;  // takes the body instead of body when set
  size_t received = 0;
  size_t keep = 0;  // bodyLimit + 1
  bool full = false;
  std::optional<base::Error> failure;  // the first error of out
};

constexpr size_t kSmallBodyBytes = 64 * 1024;

// Receives decoded bytes. Once bodyLimit + 1 bytes arrived the caller knows
// the limit was passed, so the transfer is ended there and a compressed answer
// is never inflated further than that.
size_t onBody(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<Sink*>(userData);
  const size_t n = size * count;
  const size_t take = std::min(n, sink->keep - sink->received);
  if (sink->out != nullptr) {
    if (auto written = sink->out->Write(std::string_view(data, take)); !written) {
      sink->failure = written.error();
      return 0;  // CURLE_WRITE_ERROR
    }
  } else {
    // An answer that outgrows a few pages gets room for the whole limit at
    // once: the reservation costs only the pages that the answer fills, where
    // growing by doubling would hold the old and the new copy at each step,
    // near twice the limit at the last one.
    if (sink->body.size() + take > kSmallBodyBytes && sink->body.capacity() < sink->keep)
      sink->body.reserve(sink->keep);
    sink->body.append(data, take);
  }
  sink->received += take;
  if (take == n) return n;
  sink->full = true;
  return 0;  // CURLE_WRITE_ERROR
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The request's headers as libcurl's list, with the headers that libcurl
// would otherwise add of its own turned off: a form content type for bodies
// and "Expect: 100-continue" for large ones.
base::Result<HeaderList> headerList(const HttpRequest& request) {
  HeaderList headers;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool haveContentType = false;
  for (const auto& h : request.headers) {
    if (base::EqualFoldAscii(h.first, "Content-Type")) haveContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add(h.first + (h.second.empty() ? ";" : ": " + h.second)))
      return base::Fail("out of memory");
  }
  if (request.body && !haveContentType && !add("Content-Type:")) return base::Fail("out of memory");
  if (!add("Expect:")) return base::Fail("out of memory");
  return headers;
}

// What a transfer needs besides the request.
struct Transfer {
  long timeoutMs = 1;
  bool plainHTTP = false;
  X509_STORE* roots = nullptr;
  char* errorText = nullptr;  // CURL_ERROR_SIZE bytes
  Sink* sink = nullptr;
  curl_slist* headers = nullptr;
};

// Every option but the method; false when libcurl refuses one.
bool setOptions(CURL* easy, const HttpRequest& request, const Transfer& t) {
  return curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t.plainHTTP ? "http,https" : "https") ==
             CURLE_OK &&
         // The request line carries the path exactly as signed: a job id
         // such as ".." must not be folded away as a dot segment.
         curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) ==
             CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ==
             CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         // The trusted roots come from the session alone (onSslContext).
         curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t.roots) == CURLE_OK &&
         // An empty proxy turns off the proxy variables of the environment.
         curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, t.timeoutMs) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.sink) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK;
}

// The method and the body; false when libcurl refuses an option.
bool setMethod(CURL* easy, const HttpRequest& request) {
  bool ok = true;
  if (request.body) {
    ok = curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body->size())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
  } else if (request.method == "POST") {
    ok = curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) ==
             CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "") == CURLE_OK;
  } else {
    ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  const bool head = request.method == "HEAD" && !request.body;
  if (ok && head) ok = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
  // Any other method goes on the request line as given.
  const char* sent = request.body || request.method == "POST" ? "POST" : head ? "HEAD" : "GET";
  if (ok && request.method != sent) {
    ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  }
  return ok;
}

// Runs the prepared transfer of easy to its end in multi, and returns
// libcurl's result for it; the context's error when it ended first.
base::Result<CURLcode> run(CURLM* multi, CURL* easy, const base::Context& context) {
  if (auto err = context.Err()) return base::Fail(*err);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    return base::Fail("libcurl refused the transfer");
  // Removes the transfer from the pool's driver on every way out; a transfer
  // removed before its end closes its connection.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  const int contextFd = context.Fd();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    curl_waitfd extra{contextFd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, contextFd >= 0 ? &extra : nullptr, contextFd >= 0 ? 1 : 0, 1000,
                         nullptr);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    if (auto err = context.Err()) return base::Fail(*err);
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  return result;
}

}  // namespace

struct CurlSession::Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  CertStore roots;
  char errorText[CURL_ERROR_SIZE] = {};
};

CurlSession::CurlSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
CurlSession::CurlSession(CurlSession&&) noexcept = default;
CurlSession& CurlSession::operator=(CurlSession&&) noexcept = default;
CurlSession::~CurlSession() = default;

base::Result<CurlSession> CurlSession::New(CertStore roots) {
  TESSARON_TRY(globalInit());
  auto h = std::make_unique<Handles>();
  // The multi handle owns the connection cache, so connections outlive each
  // transfer and are reused by the next one to the same host.
  h->multi.reset(curl_multi_init());
  h->easy.reset(curl_easy_init());
  if (!h->multi || !h->easy) return base::Fail("initialise libcurl: out of memory");
  h->roots = std::move(roots);
  return CurlSession(std::move(h));
}

base::Result<HttpTransport::Answer> CurlSession::Perform(const HttpRequest& request,
                                                         std::chrono::milliseconds timeout,
                                                         size_t bodyLimit, bool plainHTTP,
                                                         BodySink* out) {
  CURL* easy = handles_->easy.get();
  curl_easy_reset(easy);
  handles_->errorText[0] = '\0';
  Sink sink;
  sink.out = out;
  sink.keep = bodyLimit + 1;
  TESSARON_ASSIGN_OR_RETURN(HeaderList headers, headerList(request));
  Transfer transfer;
  transfer.timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
  transfer.plainHTTP = plainHTTP;
  transfer.roots = handles_->roots.get();
  transfer.errorText = handles_->errorText;
  transfer.sink = &sink;
  transfer.headers = headers.get();
  if (!setOptions(easy, request, transfer) || !setMethod(easy, request))
    return base::Fail("libcurl refused an option");

  TESSARON_ASSIGN_OR_RETURN(CURLcode result, run(handles_->multi.get(), easy, request.context));
  if (sink.failure) return base::Fail(*sink.failure);
  // A write error that the body sink caused is the size limit doing its job:
  // enough was read to tell the limit was passed.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.full)) {
    std::string reason =
        handles_->errorText[0] != '\0' ? handles_->errorText : curl_easy_strerror(result);
    return base::Fail(std::move(reason));
  }

  Answer answer;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  if (!sink.full && answer.status >= 300 && answer.status < 400) {
    const char* location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      answer.location = location;
    }
  }
  answer.body = std::move(sink.body);
  answer.bodySize = sink.received;
  return answer;
}

}  // namespace tessaron::control
