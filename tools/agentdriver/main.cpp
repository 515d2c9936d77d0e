// agentdriver: runs one operation of the agent from the command line.
//
//   agentdriver catalog <config> <envelope-file>   accept a detector catalogue
//   agentdriver scan <config>                      scan the inventory once
//   agentdriver job <config> <envelope-file>       accept a job and run it (start)
//   agentdriver resume <config>                    continue the stored job, if any
//
// The agent is assembled by the service's own New (enrolling when there is no
// identity yet), with the service logger on standard output.
// Success prints "ok" on standard output; a failure prints "error: <message>"
// on standard error and exits with status 1.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/model/records_json.h"
#include "tests/support/agent_peer.h"

namespace {

using namespace tessaron;

int usage() {
  std::fprintf(stderr,
               "usage: agentdriver catalog|job <config> <envelope-file> | scan|resume <config>\n");
  return 2;
}

base::Status runCommand(const std::vector<std::string>& args) {
  const base::Context ctx = base::Context::Background();
  TESSARON_ASSIGN_OR_RETURN(
      agent::Agent a,
      agent::New(ctx, args[1], "0.1.0", std::make_shared<const base::Logger>(STDOUT_FILENO)));
  if (args[0] == "scan") return agent::TestPeer::scanInventory(a, ctx);
  if (args[0] == "resume") return agent::TestPeer::resume(a, ctx);
  TESSARON_ASSIGN_OR_RETURN(std::string text, base::ReadFile(args[2]));
  TESSARON_ASSIGN_OR_RETURN(model::SignedEnvelope envelope,
                            model::json::Decode<model::SignedEnvelope>(text));
  if (args[0] == "catalog") return agent::TestPeer::acceptDetectorCatalog(a, envelope);
  return agent::TestPeer::start(a, ctx, envelope);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool withEnvelope = args.size() == 3 && (args[0] == "catalog" || args[0] == "job");
  const bool alone = args.size() == 2 && (args[0] == "scan" || args[0] == "resume");
  if (!withEnvelope && !alone) return usage();
  if (auto done = runCommand(args); !done) {
    std::fprintf(stderr, "error: %s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
