#include "internal/control/enrollment.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/base64.h"
#include "internal/base/path.h"
#include "internal/control/exchange.h"
#include "internal/control/file_io.h"
#include "internal/control/identity_internal.h"
#include "internal/model/records_json.h"
#include "internal/platform/platform.h"

namespace tessaron::control {
namespace {

constexpr const char* kNotEnrolled = "agent is not enrolled and enrollment_token is empty";

}  // namespace

base::Status CheckEnrollable(const config::Config& config) {
  if (!config.EnrollmentToken.empty()) return {};
  struct stat st {};
  const std::string path = base::JoinPath(config.DataDirectory, kIdentityFile);
  if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return {};
  return base::Fail(kNotEnrolled);
}

base::Result<std::shared_ptr<Identity>> EnsureIdentity(const base::Context& context,
                                                       const config::Config& config,
                                                       const std::string& configPath,
                                                       const std::string& version,
                                                       const EnrollmentClient& newClient) {
  auto stored = LoadIdentity(config.DataDirectory);
  if (stored) return std::move(*stored);
  if (!stored.error().Is(base::ErrNotExist())) return std::unexpected(stored.error());
  if (config.EnrollmentToken.empty()) return base::Fail(kNotEnrolled);
  // The token is good for one enrolment only: a directory that cannot keep the
  // identity must be found before the request spends it, or every later start
  // fails with a refused token.
  if (auto usable = ensureWritableDirectory(config.DataDirectory); !usable)
    return base::Fail(base::Error::Wrap("save private key", usable.error()));

  TESSARON_ASSIGN_OR_RETURN(PrivateKey key, createEnrollmentMaterial());
  auto modulus = modulusBytes(key.get());
  auto exponent = publicExponent(key.get());
  if (!modulus) return base::Fail(base::Error::Wrap("generate agent key", modulus.error()));
  if (!exponent) return base::Fail(base::Error::Wrap("generate agent key", exponent.error()));

  model::EnrollmentRequest request;
  request.VMID = config.VMID;
  request.Token = config.EnrollmentToken;
  request.PublicKeyModulus = base::Base64Encode(*modulus);
  request.PublicKeyExponent = base::Base64Encode(exponentBytes(*exponent));
  request.Version = version;
  request.OperatingSystem = std::string(platform::kOS);
  request.Architecture = std::string(platform::kArch);
  request.Hostname = hostName();

  // A client of its own, made only when there is something to send: its
  // connection ends with the enrolment.
  TESSARON_ASSIGN_OR_RETURN(HttpClient client, newClient());
  model::EnrollmentResponse answer;
  if (auto done = doJSON(context, client, "POST", endpoint(config.ControlPlaneURL, kEnrollmentPath),
                         request, answer);
      !done) {
    return base::Fail(base::Error::Wrap("enroll tessaron", done.error()));
  }
  if (answer.AgentID.empty()) return base::Fail("enrollment response did not contain an agent id");
  // The id goes into a header of every signed request: a line break in it
  // would let the control plane's answer add headers of its own.
  if (!validAgentID(answer.AgentID))
    return base::Fail("enrollment response contained an invalid agent id");

  TESSARON_ASSIGN_OR_RETURN(std::shared_ptr<Identity> identity,
                            saveIdentity(config.DataDirectory, answer.AgentID, key.get()));
  if (auto saved = config.SaveWithoutEnrollmentToken(configPath); !saved) {
    return base::Fail(
        base::Error::Wrap("remove enrollment token from configuration", saved.error()));
  }
  return identity;
}

}  // namespace tessaron::control
