// Enrolment: the agent's first contact with the control plane.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/control/http_client.h"
#include "internal/control/identity.h"

namespace tessaron::control {

// Makes the HTTPS client of the enrolment request.
using EnrollmentClient = std::function<base::Result<HttpClient>()>;

// The stored identity of the configured data directory when identity.json
// exists (nobody is contacted then; an unreadable, malformed or incomplete
// identity is returned as LoadIdentity's error). Otherwise the agent enrols:
// it creates the data directory (0700, with parents) and proves it writable
// (ensureWritableDirectory), makes a new RSA key, sends the public key with the
// configuration's enrolment token to "/api/v1/tessaron/enrollment" of the
// control plane through a client that newClient makes for this one request
// (NewPublicHTTPClient in the agent), and writes agent.key, identity.json and
// then the configuration at configPath without its token, in that order.
// Errors: "agent is not enrolled and enrollment_token is empty", "save private
// key: <cause>" when the data directory cannot be created or written (nothing
// is sent then, and nothing is left in it), "enroll tessaron: <cause>" for a
// failed exchange, "enrollment response did not contain an agent id",
// "enrollment response contained an invalid agent id" (a control character,
// checked before anything is written), "remove enrollment token from
// configuration: <cause>", and those of newClient, key generation and
// saveIdentity unchanged. A key whose enrolment failed is never stored.
[[nodiscard]] base::Result<std::shared_ptr<Identity>> EnsureIdentity(
    const base::Context& context, const config::Config& config, const std::string& configPath,
    const std::string& version, const EnrollmentClient& newClient);

// The refusal EnsureIdentity gives an agent that cannot enrol, found without
// creating or reading anything: "agent is not enrolled and enrollment_token is
// empty" when config holds no token and the data directory holds no
// identity.json (it, or a directory on its path, is missing or not a
// directory). Nothing otherwise, also when identity.json cannot be looked at
// for another reason: EnsureIdentity reports that.
[[nodiscard]] base::Status CheckEnrollable(const config::Config& config);

}  // namespace tessaron::control
