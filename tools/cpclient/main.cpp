// cpclient: drives the control-plane client from the command line.
//
//   cpclient [options] enroll <config>
//   cpclient [options] heartbeat <config> [job-id [catalog-version]]
//   cpclient [options] report <config> <job-id> <status>
//   cpclient [options] inventory <config>
//   cpclient [options] get <config> <url>
//
// Options: --version V (the agent version sent, default 0.1.0), --repeat N
// (make the call N times with the same client, so over one kept-alive
// connection, stopping at the first failure), --cancel-after-ms N (end the
// context after N milliseconds).
//
// Every signed command loads the identity first, enrolling when there is none,
// as the agent's start-up does. Each result is one line on standard output:
// "agent_id <id>", the heartbeat answer as JSON, "ok", or "status <code> bytes
// <n>" for get. A failure prints "error: <message>" on standard error and exits
// with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/control/client.h"
#include "internal/control/enrollment.h"
#include "internal/control/exchange.h"
#include "internal/model/records_json.h"

namespace {

using namespace tessaron;

int usage() {
  std::fprintf(stderr,
               "usage: cpclient [--version V] [--repeat N] [--cancel-after-ms N] "
               "enroll|heartbeat|report|inventory|get <config> [args...]\n");
  return 2;
}

int failed(const base::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.message().c_str());
  return 1;
}

// One call of the command, made with what setUp prepared.
using Call = std::function<base::Status(const base::Context&)>;

// Loads the configuration (and the identity, enrolling when needed, for the
// signed commands) once, and returns the call that --repeat runs again: every
// repetition uses the same HTTPS client and so the same connection pool.
base::Result<Call> setUp(const base::Context& ctx, const std::string& command,
                         const std::string& configPath, const std::vector<std::string>& args,
                         const std::string& version) {
  TESSARON_ASSIGN_OR_RETURN(config::Config cfg, config::Load(configPath));
  if (command == "get") {
    if (args.size() != 1) return base::Fail("get needs a URL");
    TESSARON_ASSIGN_OR_RETURN(control::HttpClient http, control::NewPublicHTTPClient(cfg));
    auto shared = std::make_shared<control::HttpClient>(std::move(http));
    return Call([shared, url = args[0]](const base::Context& c) -> base::Status {
      TESSARON_ASSIGN_OR_RETURN(control::HttpRequest request,
                                control::NewHttpRequest(c, "GET", url, std::nullopt));
      TESSARON_ASSIGN_OR_RETURN(control::HttpResponse response,
                                shared->Do(request, control::kMaxResponseBytes));
      std::printf("status %ld bytes %zu\n", response.status, response.body.size());
      return {};
    });
  }
  const auto newClient = [&cfg] { return control::NewPublicHTTPClient(cfg); };
  TESSARON_ASSIGN_OR_RETURN(auto identity,
                            control::EnsureIdentity(ctx, cfg, configPath, version, newClient));
  if (command == "enroll") {
    return Call([identity](const base::Context&) -> base::Status {
      std::printf("agent_id %s\n", identity->AgentID().c_str());
      return {};
    });
  }
  TESSARON_ASSIGN_OR_RETURN(control::HttpClient http, newClient());
  TESSARON_ASSIGN_OR_RETURN(control::Client made,
                            control::NewClient(cfg, identity, version, std::move(http)));
  auto client = std::make_shared<control::Client>(std::move(made));
  if (command == "heartbeat") {
    if (args.size() > 2)
      return base::Fail("heartbeat takes at most a job id and a catalogue version");
    std::string job = args.size() > 0 ? args[0] : "";
    std::string catalog = args.size() > 1 ? args[1] : "";
    return Call([client, job, catalog](const base::Context& c) -> base::Status {
      TESSARON_ASSIGN_OR_RETURN(model::HeartbeatResponse answer,
                                client->Heartbeat(c, job, catalog));
      TESSARON_ASSIGN_OR_RETURN(std::string text, model::json::Encode(answer));
      std::printf("%s\n", text.c_str());
      return {};
    });
  }
  if (command == "report") {
    if (args.size() != 2) return base::Fail("report needs a job id and a status");
    return Call([client, job = args[0], status = args[1]](const base::Context& c) -> base::Status {
      model::JobReport report;
      report.Status = status;
      report.Message = "from cpclient";
      report.OccurredAt = model::Time::Now();
      TESSARON_TRY(client->Report(c, job, report));
      std::printf("ok\n");
      return {};
    });
  }
  if (command == "inventory") {
    return Call([client](const base::Context& c) -> base::Status {
      model::InventoryReport report;
      report.CatalogVersion = "c1";
      report.FullSnapshot = true;
      report.CheckedAt = model::Time::Now();
      report.Items = std::vector<model::InventoryItem>{{1, true, "1.2.3", ""}};
      TESSARON_TRY(client->ReportInventory(c, report));
      std::printf("ok\n");
      return {};
    });
  }
  return base::Fail("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string version = "0.1.0";
  long repeat = 1;
  long cancelAfterMs = -1;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return usage();
    if (args[0] == "--version") {
      version = args[1];
    } else if (args[0] == "--repeat") {
      repeat = std::strtol(args[1].c_str(), nullptr, 10);
    } else if (args[0] == "--cancel-after-ms") {
      cancelAfterMs = std::strtol(args[1].c_str(), nullptr, 10);
    } else {
      return usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2 || repeat < 1) return usage();
  const std::string command = args[0];
  const std::string configPath = args[1];
  args.erase(args.begin(), args.begin() + 2);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  if (!ctx) return failed(ctx.error());
  std::jthread canceller;
  if (cancelAfterMs >= 0) {
    canceller = std::jthread([c = *ctx, cancelAfterMs](std::stop_token stop) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cancelAfterMs);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!stop.stop_requested()) c.Cancel();
    });
  }
  auto call = setUp(*ctx, command, configPath, args, version);
  if (!call) return failed(call.error());
  for (long i = 0; i < repeat; ++i) {
    auto done = (*call)(*ctx);
    std::fflush(stdout);
    if (!done) return failed(done.error());
  }
  return 0;
}
