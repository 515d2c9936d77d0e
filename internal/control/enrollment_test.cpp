// EnsureIdentity: when it must not enrol, and the enrolment exchange itself
// through a scripted transport (what is sent, which answers are taken, that a
// failed enrolment leaves nothing behind). A script without exchanges fails any
// test that reaches the network.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/base64.h"
#include "internal/control/enrollment.h"
#include "internal/control/exchange.h"
#include "internal/control/rsa_key.h"
#include "internal/model/records_json.h"
#include "internal/platform/platform.h"
#include "tests/support/control_material.h"
#include "tests/support/control_peer.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/temp_dir.h"

namespace tessaron::control {
namespace {

using testsupport::HttpScript;
using testsupport::ReadFile;
using testsupport::ScriptedExchange;
using testsupport::TempDir;

// The address that EnsureIdentity has to build from configIn's base URL and the enrolment path.
// The base ends in a slash and the path starts with one, so a plain concatenation would give two;
// the expected error texts below also compare against this exact spelling.
constexpr const char* kEnrollURL = "https://cp.example.com/api/v1/tessaron/enrollment";

// The data directory is only named here, not created, so a test that needs a stored identity must
// write one first. An empty token turns the same configuration into one that cannot enrol.
config::Config configIn(const TempDir& tmp, std::string token) {
  config::Config c;
  c.ControlPlaneURL = "https://cp.example.com/";
  c.VMID = "vm-1";
  c.EnrollmentToken = std::move(token);
  c.SigningPublicKeyPath = "/k.pem";
  c.DataDirectory = tmp.file("data");
  c.RequestTimeoutSeconds = 5;
  return c;
}

// Folds both outcomes into one string, so that a table can hold either an id or an error as its
// expected value. The "not enrolled" error also starts with "agent ", so that prefix alone does
// not prove success. The lambda may hold script by reference because EnsureIdentity calls it
// before returning.
std::string ensure(const TempDir& tmp, const config::Config& c, const HttpScript& script = {}) {
  auto identity = EnsureIdentity(base::Context::Background(), c, tmp.file("config.json"), "1.0.0",
                                 [&script] { return script.Client(); });
  return identity ? "agent " + (*identity)->AgentID() : identity.error().message();
}

// Nothing of the agent's identity exists, and the token is still configured
// (no configuration file was rewritten).
void expectNothingStored(const TempDir& tmp) {
  EXPECT_FALSE(std::filesystem::exists(tmp.file("data/agent.key")));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("data/identity.json")));
  // The configuration under test lives in memory only, so this file can appear only through
  // SaveWithoutEnrollmentToken, the last step of EnsureIdentity.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config.json")));
}

TEST(EnsureIdentity, StoredIdentityIsUsedAsItIs) {
  TempDir tmp;
  testsupport::writeIdentity(tmp, 12, "agent-stored", "data");
  // A token is configured as well, yet LoadIdentity succeeds first and EnsureIdentity returns
  // before it looks at the token or asks for a client.
  EXPECT_EQ(ensure(tmp, configIn(tmp, "token")), "agent agent-stored");
}

// Only a "does not exist" error from LoadIdentity leads on to enrolment. An identity that is there
// but unusable must come back as an error, because enrolling over it would spend the token and
// replace the agent's key.
TEST(EnsureIdentity, BrokenStoredIdentityIsNotReplaced) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"agent_id":"","private_key_path":"/k","request_counter":0})",
       "stored identity is incomplete"},
      {"{", "parse identity: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("data/identity.json", c.content);
    // A prefix comparison, since the parser's own cause follows "parse identity: ".
    EXPECT_TRUE(ensure(tmp, configIn(tmp, "token")).starts_with(c.want)) << c.content;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("data/agent.key")));
  }
}

TEST(EnsureIdentity, NoTokenNoEnrolment) {
  TempDir tmp;
  EXPECT_EQ(ensure(tmp, configIn(tmp, "")), "agent is not enrolled and enrollment_token is empty");
  // The token check comes before ensureWritableDirectory, so an agent that cannot enrol does not
  // even get its data directory created.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("data")));
}

TEST(EnsureIdentity, EnrolsAndStoresWhatTheControlPlaneNamed) {
  TempDir tmp;
  HttpScript script({{.method = "POST", .url = kEnrollURL, .body = R"({"agent_id":"agent-7"})"}});
  EXPECT_EQ(ensure(tmp, configIn(tmp, "one-time"), script), "agent agent-7");
  EXPECT_EQ(script.Left(), 0u);

  const auto sent = script.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  // Enrolment goes out unsigned: the agent id and the counter that a signed request carries exist
  // only once the answer has been stored.
  EXPECT_EQ(sent[0].header("Tessaron-Signature"), std::nullopt);
  // The limit handed to the transport is the largest accepted size, not one more. A transport such
  // as CurlSession itself keeps one byte beyond it, which is how a body of exactly the limit is
  // told from a longer one.
  EXPECT_EQ(sent[0].bodyLimit, kMaxResponseBytes);
  ASSERT_TRUE(sent[0].body);
  auto request = model::json::Decode<model::EnrollmentRequest>(*sent[0].body);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->VMID, "vm-1");
  EXPECT_EQ(request->Token, "one-time");
  EXPECT_EQ(request->Version, "1.0.0");
  EXPECT_EQ(request->OperatingSystem, platform::kOS);
  EXPECT_EQ(request->Architecture, platform::kArch);

  // The key sent is the key stored; the token is gone from the configuration.
  auto identity = LoadIdentity(tmp.file("data"));
  // Loaded again from disk instead of using the object that EnsureIdentity returned, so this
  // covers what the next start of the agent will find.
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ((*identity)->AgentID(), "agent-7");
  // The enrolment request takes no counter value, so the first signed request starts from a fresh
  // counter.
  EXPECT_EQ((*identity)->RequestCounter(), 0u);
  auto key = TestPeer::privateKey(**identity);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // Modulus and exponent together are the whole public key. If the stored private key did not
  // match them, the control plane could not verify any later signature of this agent.
  EXPECT_EQ(request->PublicKeyModulus, base::Base64Encode(modulusBytes(key->get()).value()));
  EXPECT_EQ(request->PublicKeyExponent,
            base::Base64Encode(exponentBytes(publicExponent(key->get()).value())));
  const std::string config = ReadFile(tmp.file("config.json"));
  EXPECT_EQ(config.find("one-time"), std::string::npos) << config;
  // Finding the VM id shows that the configuration was written out with its other settings, so the
  // missing token above is not just the result of an empty file.
  EXPECT_NE(config.find("vm-1"), std::string::npos) << config;
}

// Every refused answer ends the enrolment with nothing stored: the next start
// tries again with the same token.
TEST(EnsureIdentity, RefusedAnswersStoreNothing) {
  // One byte over the limit. Dropping one character with substr(1) gives exactly the limit, which
  // passes the size check and reaches the decoder; blanks are not an empty body, so that case ends
  // in a JSON error, while the empty body skips decoding and fails on the missing id.
  const std::string oversized(kMaxResponseBytes + 1, ' ');
  // The rows cover each stage an answer passes: transport, size, status, decoding, then the id
  // checks. Size is judged before status, which is why the oversized 500 page reports the limit
  // and not "HTTP 500".
  struct Case {
    const char* name;
    ScriptedExchange answer;
    std::string want;
  } cases[] = {
      {"transport failure",
       {.failure = "Connection refused"},
       std::string("enroll tessaron: POST ") + kEnrollURL + ": Connection refused"},
      {"token refused",
       {.status = 401, .body = "  token already used\n"},
       "enroll tessaron: control plane returned HTTP 401: token already used"},
      {"server error",
       {.status = 503, .body = ""},
       "enroll tessaron: control plane returned HTTP 503: "},
      {"a redirect without a target",
       {.status = 302},
       "enroll tessaron: control plane returned HTTP 302: "},
      {"oversized success",
       {.status = 200, .padTo = kMaxResponseBytes + 1},
       "enroll tessaron: control plane response exceeded size limit"},
      {"oversized error page",
       {.status = 500, .body = oversized},
       "enroll tessaron: control plane response exceeded size limit"},
      {"exactly at the limit, blank",
       {.status = 200, .body = oversized.substr(1)},
       "enroll tessaron: json: syntax error: Empty: no JSON found"},
      {"not JSON",
       {.status = 200, .body = "<html>"},
       "enroll tessaron: json: syntax error at offset 0: The JSON document has an improper "
       "structure: missing or superfluous commas, braces, missing keys, etc."},
      {"wrong type",
       {.status = 200, .body = R"({"agent_id":7})"},
       "enroll tessaron: json: field agent_id: expected a string, got an integer"},
      {"empty body",
       {.status = 200, .body = ""},
       "enrollment response did not contain an agent id"},
      {"no agent id",
       {.status = 201, .body = R"({"other":"x"})"},
       "enrollment response did not contain an agent id"},
      {"a line break in the id",
       {.status = 200, .body = R"({"agent_id":"a\r\nX-Evil: 1"})"},
       "enrollment response contained an invalid agent id"},
  };
  // Not const, because the method and URL that all rows share are filled in inside the loop.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.answer.method = "POST";
    c.answer.url = kEnrollURL;
    HttpScript script({c.answer});
    const std::string got = ensure(tmp, configIn(tmp, "token"), script);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(script.Left(), 0u);
    // The new key exists only in memory until saveIdentity runs, and that happens after both id
    // checks, so even the rows answered with 200 must leave no key file.
    expectNothingStored(tmp);
    // The data directory was made and proved writable before the request;
    // the proof left nothing in it.
    EXPECT_EQ(std::filesystem::status(tmp.file("data")).permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.file("data")));
  }
}

// The client is made once there is something to send; its failure passes
// unchanged and nothing is stored.
TEST(EnsureIdentity, ClientErrorPassesUnchanged) {
  TempDir tmp;
  config::Config c = configIn(tmp, "token");
  c.RootCAPath = tmp.write("roots.pem", "none");
  // Calls EnsureIdentity directly because ensure would supply the scripted client, and the point
  // here is a newClient that fails: the roots file holds no certificate.
  auto identity = EnsureIdentity(base::Context::Background(), c, tmp.file("config.json"), "1.0.0",
                                 [&c] { return NewPublicHTTPClient(c); });
  ASSERT_FALSE(identity.has_value());
  // No "enroll tessaron: " prefix: that wrapping belongs to the exchange, which has not begun when
  // the client cannot be made.
  EXPECT_EQ(identity.error().message(), "root_ca_path did not contain a valid certificate");
  expectNothingStored(tmp);
}

// The request carries the one-time token: a redirect is followed only within
// the control plane's origin, and then repeated with its body where the status
// says so.
TEST(EnsureIdentity, RedirectsStayOnTheControlPlane) {
  struct Case {
    const char* name;
    std::vector<ScriptedExchange> script;
    std::string want;
    bool bodyResent;  // the last request sent still carried the token
  } cases[] = {
      {"another host",
       {{.method = "POST",
         .url = kEnrollURL,
         .status = 307,
         .location = "https://evil.example/api/v1/tessaron/enrollment"}},
       std::string("enroll tessaron: POST ") + kEnrollURL +
           ": refusing a redirect of the enrolment request to another origin",
       true},
      {"another port",
       {{.method = "POST",
         .url = kEnrollURL,
         .status = 308,
         .location = "https://cp.example.com:8443/api/v1/tessaron/enrollment"}},
       std::string("enroll tessaron: POST ") + kEnrollURL +
           ": refusing a redirect of the enrolment request to another origin",
       true},
      {"plain HTTP on the same host",
       {{.method = "POST",
         .url = kEnrollURL,
         .status = 308,
         .location = "http://cp.example.com/api/v1/tessaron/enrollment"}},
       std::string("enroll tessaron: POST ") + kEnrollURL +
           ": refusing a redirect of the enrolment request to another origin",
       true},
      {"same origin, 308 keeps the body",
       {{.method = "POST",
         .url = kEnrollURL,
         .status = 308,
         .location = "https://CP.example.com:443/v2/enrollment"},
        {.method = "POST",
         .url = "https://CP.example.com:443/v2/enrollment",
         .body = R"({"agent_id":"agent-9"})"}},
       "agent agent-9",
       true},
      {"same origin, 303 turns into a GET without the token",
       {{.method = "POST",
         .url = kEnrollURL,
         .status = 303,
         .location = "https://cp.example.com/enrolled"},
        {.method = "GET",
         .url = "https://cp.example.com/enrolled",
         .body = R"({"agent_id":"agent-3"})"}},
       "agent agent-3",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    HttpScript script(c.script);
    EXPECT_EQ(ensure(tmp, configIn(tmp, "one-time"), script), c.want);
    EXPECT_EQ(script.Left(), 0u);
    const auto sent = script.Sent();
    ASSERT_FALSE(sent.empty());
    // In the refused rows the last request is the original POST, so a body is expected there too.
    // Only the 303 row ends on a GET, which must drop the token and the content type that
    // described the body.
    EXPECT_EQ(sent.back().body.has_value(), c.bodyResent);
    EXPECT_EQ(sent.back().body.value_or("").find("one-time") != std::string::npos, c.bodyResent);
    EXPECT_EQ(sent.back().header("Content-Type").has_value(), c.bodyResent);
    // Telling success by this prefix works because no row here expects the "agent is not enrolled"
    // error.
    if (!c.want.starts_with("agent ")) expectNothingStored(tmp);
  }
}

// A data directory that cannot keep the identity is found before the request
// would spend the token: the message is not an "enroll tessaron: " one.
TEST(EnsureIdentity, UnusableDataDirectoryIsFoundBeforeAnyRequest) {
  TempDir tmp;
  // The target is never created, so mkdir on the link's name fails with "File exists" although no
  // directory can be reached through it. For "dangling/data" the error names the parent, where
  // creating the path already stops.
  std::filesystem::create_directory_symlink(tmp.file("missing/target"), tmp.file("dangling"));
  const std::string sysfs = "/sys/kernel";  // refuses new files, also to root
  struct Case {
    std::string dir;
    std::string token;
    std::string want;
  } cases[] = {
      // A name taken by a link to nowhere: the directory cannot be created.
      {tmp.file("dangling"), "token",
       "save private key: mkdir " + tmp.file("dangling") + ": File exists"},
      {tmp.file("dangling/data"), "token",
       "save private key: mkdir " + tmp.file("dangling") + ": File exists"},
      {sysfs, "token",
       "save private key: create temporary file in " + sysfs + ": Permission denied"},
      // Without a token that is what is reported, as before.
      {tmp.file("dangling"), "", "agent is not enrolled and enrollment_token is empty"},
      {sysfs, "", "agent is not enrolled and enrollment_token is empty"},
  };
  for (const auto& c : cases) {
    config::Config config = configIn(tmp, c.token);
    config.DataDirectory = c.dir;
    EXPECT_EQ(ensure(tmp, config), c.want) << c.dir;
    // Would exist if the code had followed the link and created its target.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("missing"))) << c.dir;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("config.json"))) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(sysfs + "/agent.key"));
}

}  // namespace
}  // namespace tessaron::control
