// The signed client of a running agent: heartbeats, job reports and inventory
// uploads.
//
// Every request carries the agent id, a counter value that is never used twice
// (written to identity.json before it is used) and an RSASSA-PSS signature over
//   <method> LF <escaped path> LF <counter> LF <hex SHA-256 of the body>
// made with the agent's key, in the headers "Tessaron-Agent-Id",
// "Tessaron-Counter" and "Tessaron-Signature". The path is the endpoint path
// without any path that the configured control_plane_url carries before it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/control/http_client.h"
#include "internal/control/identity.h"
#include "internal/control/rsa_key.h"
#include "internal/model/records.h"

namespace tessaron::control {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/tessaron/heartbeat";
inline constexpr std::string_view kInventoryPath = "/api/v1/tessaron/inventory";

class Client;

// A client that sends through http (NewPublicHTTPClient makes the agent's).
// Reads the identity's key; its errors are returned unchanged.
[[nodiscard]] base::Result<Client> NewClient(const config::Config& config,
                                             std::shared_ptr<Identity> identity,
                                             std::string version, HttpClient http);

// Holds nothing that changes besides the identity's counter; the calls may run
// on several threads (each takes its own counter value).
class Client {
 public:
  // A heartbeat; either text may be empty (then left out of the request). A
  // success with an empty body gives an empty answer.
  [[nodiscard]] base::Result<model::HeartbeatResponse> Heartbeat(
      const base::Context& context, std::string_view currentJobID,
      std::string_view catalogVersion) const;
  // One job report to "/api/v1/tessaron/jobs/<escaped job id>/reports"; the
  // answer's body is checked for size but not decoded.
  [[nodiscard]] base::Status Report(const base::Context& context, std::string_view jobID,
                                    const model::JobReport& report) const;
  // One inventory upload; the answer's body is checked for size but not decoded.
  [[nodiscard]] base::Status ReportInventory(const base::Context& context,
                                             const model::InventoryReport& report) const;

 private:
  friend base::Result<Client> NewClient(const config::Config&, std::shared_ptr<Identity>,
                                        std::string, HttpClient);
  friend struct TestPeer;
  Client(std::string baseURL, HttpClient http, std::shared_ptr<Identity> identity, PrivateKey key,
         std::string vmID, std::string version);

  // One signed exchange: request (a record, or kNone) sent as compact JSON,
  // the answer checked by exchangeChecked and, when answer is a record and the
  // body is not empty, decoded into it ("parse control plane response:
  // <cause>"). Errors of the encoder, signedRequest and the client unchanged.
  template <class Req, class Resp>
  [[nodiscard]] base::Status doSignedJSON(const base::Context& context, std::string_view method,
                                          std::string_view path, const Req& request,
                                          Resp& answer) const;

  // The signed request for path (an absolute-path reference such as
  // "/api/v1/tessaron/heartbeat"), not yet sent. Errors: "signed request path
  // must be an absolute-path reference" (no counter value used), nextCounter's
  // error, "sign agent request: <cause>", the URL parser's error.
  [[nodiscard]] base::Result<HttpRequest> signedRequest(const base::Context& context,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        std::string body) const;

  std::string baseURL_;
  HttpClient http_;
  std::shared_ptr<Identity> identity_;
  PrivateKey key_;
  std::string vmID_;
  std::string version_;
};

}  // namespace tessaron::control
