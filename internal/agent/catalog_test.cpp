// Catalogue acceptance in one process (agent_rig.h): every refusal stores
// nothing; what passes is stored.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/model/records_json.h"
#include "tests/support/agent_peer.h"
#include "tests/support/agent_rig.h"
#include "tests/support/error_of.h"

namespace tessaron::agent {
namespace {

using namespace testsupport;

// The largest payload the size rule lets through: the refusal table sends one byte more, the
// storing test exactly this many.
constexpr std::size_t kMiB4 = 4 * 1024 * 1024;
// One text covers a bad id, a repeated id and a blank script, so these cases can't tell which of
// the three rules refused.
constexpr std::string_view kInvalidEntry =
    "detector catalog contains an invalid or duplicate entry";
constexpr std::string_view kIdentity = "detector catalog identity or schema is invalid";

// A valid one-detector catalogue as JSON text of exactly size bytes, padded
// under a key the record does not know.
std::string paddedPayload(std::size_t size) {
  // The key goes in before the closing brace, so the text then ends in a quote and a brace. The
  // filler is inserted two characters from the end, which is between the empty quotes. The size
  // asked for must be at least that of the text with the key, or the unsigned subtraction wraps
  // round.
  auto text = model::json::Encode(catalog("c1", {detector(1)}));
  EXPECT_TRUE(text);
  std::string json = *text;
  const std::string key = R"(,"padding":"")";
  json.insert(json.size() - 1, key);
  json.insert(json.size() - 2, std::string(size - json.size(), 'x'));
  EXPECT_EQ(json.size(), size);
  return json;
}

// Ids run from 1 to n without repeats, so a long list breaks no rule but the one on the number of
// entries.
std::vector<model::Detector> many(int n) {
  std::vector<model::Detector> out;
  for (int i = 1; i <= n; ++i) out.push_back(detector(i));
  return out;
}

// Works on its own copy and returns it, so calls can be nested in a table row. The refusal row
// passes 21601, one second more than 6 h (6 * 3600 = 21600).
model::Detector withTimeout(model::Detector d, int64_t seconds) {
  d.TimeoutSeconds = seconds;
  return d;
}

model::Detector withShell(model::Detector d, std::string shell) {
  d.Shell = std::move(shell);
  return d;
}

TEST(Catalog, RefusalsStoreNothing) {
  // Two well-formed envelopes are mixed: the signature belongs to the catalogue with detector 1,
  // the payload to the one with detector 2. Only the signature check can refuse it.
  model::SignedEnvelope tampered = envelopeOf(catalog("c1", {detector(1)}));
  tampered.Payload = envelopeOf(catalog("c1", {detector(2)})).Payload;
  model::DetectorCatalog schema2 = catalog("c1", {});
  schema2.SchemaVersion = 2;
  model::DetectorCatalog otherVM = catalog("c1", {});
  otherVM.VMID = "vm-2";
  // Differs from the machine's id in letter case alone, which shows that the ids are compared
  // exactly.
  model::DetectorCatalog otherCase = catalog("c1", {});
  otherCase.VMID = "VM-1";
  std::vector<model::Detector> tooMany = many(1001);
  tooMany[0].SoftwareID = 0;  // counted before any detector is looked at

  struct Case {
    const char* name;
    model::SignedEnvelope envelope;
    std::string want;  // a trailing '*' matches any text after it
  } cases[] = {
      {"signature of other bytes", tampered, "job signature is invalid"},
      {"one byte over 4 MiB", signedPayload(paddedPayload(kMiB4 + 1)),
       "detector catalog exceeds size limit"},
      {"not JSON", signedPayload("[1,"), "parse signed detector catalog: *"},
      {"a number in quotes", signedPayload(R"({"schema_version":"1"})"),
       "parse signed detector catalog: *"},
      {"schema 2", envelopeOf(schema2), std::string(kIdentity)},
      {"another machine", envelopeOf(otherVM), std::string(kIdentity)},
      {"vm id in other case", envelopeOf(otherCase), std::string(kIdentity)},
      {"empty version", envelopeOf(catalog("", {})), std::string(kIdentity)},
      {"1,001 detectors", envelopeOf(catalog("c1", tooMany)),
       "detector catalog contains too many entries"},
      {"software id 0", envelopeOf(catalog("c1", {detector(0)})), std::string(kInvalidEntry)},
      {"negative software id", envelopeOf(catalog("c1", {detector(-3)})),
       std::string(kInvalidEntry)},
      {"duplicate software id", envelopeOf(catalog("c1", {detector(7), detector(7)})),
       std::string(kInvalidEntry)},
      {"blank script", envelopeOf(catalog("c1", {detector(7, " \t\n ")})),
       std::string(kInvalidEntry)},
      // In order: the first detector's shell fails before the second's id.
      {"shell cmd", envelopeOf(catalog("c1", {withShell(detector(12), "cmd"), detector(0)})),
       "invalid detector for software 12: shell \"cmd\" is not allowed on linux"},
      {"empty shell", envelopeOf(catalog("c1", {withShell(detector(13), "")})),
       "invalid detector for software 13: shell \"\" is not allowed on linux"},
      // A limit the runner would refuse at every scan is refused here.
      {"a limit over 6 h", envelopeOf(catalog("c1", {withTimeout(detector(14), 21601)})),
       "invalid detector for software 14: step timeout exceeds 6h0m0s"},
  };
  for (const Case& c : cases) {
    // A new rig for each row, so a journal entry or a file left by one case can't affect the next.
    SCOPED_TRACE(c.name);
    AgentRig rig;
    const std::string got = errorOf(TestPeer::acceptDetectorCatalog(rig.agent(), c.envelope));
    if (c.want.ends_with('*')) {
      const std::string prefix = c.want.substr(0, c.want.size() - 1);
      // The text must go on after the prefix: a refusal that names no cause fails the test.
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Nothing in the journal and no state file: the refusal came before the store was asked to
    // save.
    EXPECT_EQ(rig.journal, Journal{});
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("inventory.json")));
  }
}

// The entry a refusal concerns, for an operator's tool to point at.
TEST(Catalog, TheRefusedEntryIsNamed) {
  // Positions count from 0, so the duplicate row expects 2, the second detector with id 7 and not
  // the first. The identity row also holds an id of 0, yet names no entry, because the catalogue's
  // identity is judged before its detectors.
  struct Case {
    const char* name;
    model::DetectorCatalog catalog;
    std::string list;  // empty: accepted, or refused as a whole
    std::size_t index;
  } cases[] = {
      {"duplicate id", catalog("c1", {detector(1), detector(7), detector(7)}), "detectors", 2},
      {"id 0", catalog("c1", {detector(1), detector(0)}), "detectors", 1},
      {"shell", catalog("c1", {withShell(detector(3), "zsh")}), "detectors", 0},
      {"identity", catalog("", {detector(0)}), "", 0},
      {"good", catalog("c1", {detector(1), detector(2)}), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = model::json::Encode(c.catalog);
    ASSERT_TRUE(payload);
    // Starts fresh for each row, so the rows that expect an empty list also show that the check
    // left it alone. Index 0 alone says nothing: the shell row and the good row share it, and the
    // list name tells them apart.
    Entry entry;
    // Called directly on the encoded text, as this test needs neither a signature nor a store.
    auto got = CheckDetectorCatalog(*payload, testsupport::kVMID, &entry);
    // The expected outcome hangs on the row's name: only the row called "good" must pass, so
    // renaming it changes what is tested.
    EXPECT_EQ(got.has_value(), std::string(c.name) == "good");
    EXPECT_EQ(entry.list, c.list);
    EXPECT_EQ(entry.index, c.index);
  }
}

TEST(Catalog, WhatPassesIsStored) {
  AgentRig rig;
  // The padding key is unknown to the record, so this also shows that unknown keys don't cause a
  // refusal.
  ASSERT_EQ(
      errorOf(TestPeer::acceptDetectorCatalog(rig.agent(), signedPayload(paddedPayload(kMiB4)))),
      "")
      << "exactly 4 MiB passes the size rule";
  EXPECT_EQ(rig.inventoryState().Catalog->Version, "c1");

  // 1000 is the most that passes, as the refusal table's 1001 shows. The first shell is in
  // capitals to show that its name is matched without regard to case.
  std::vector<model::Detector> thousand = many(1000);
  thousand[0].Shell = "BASH";
  ASSERT_EQ(
      errorOf(TestPeer::acceptDetectorCatalog(rig.agent(), envelopeOf(catalog("c2", thousand)))),
      "");
  // Read after the second save: c2 has replaced c1, with its whole list of detectors.
  const inventory::State state = rig.inventoryState();
  ASSERT_TRUE(state.Catalog);
  EXPECT_EQ(state.Catalog->Version, "c2");
  EXPECT_EQ(state.Catalog->Detectors->size(), 1000u);
  EXPECT_EQ(rig.log().back(), "detector catalog c2 accepted with 1000 detectors");

  // A refusal after an accepted catalogue leaves the file as it was; so does
  // a store that cannot write.
  const std::string before = testsupport::ReadFile(rig.dir.file("inventory.json"));
  model::DetectorCatalog schema2 = catalog("c3", {});
  schema2.SchemaVersion = 2;
  EXPECT_EQ(errorOf(TestPeer::acceptDetectorCatalog(rig.agent(), envelopeOf(schema2))), kIdentity);
  // The catalogue that follows is valid, so it gets as far as the store, whose error must come
  // back without added text.
  rig.inventoryStore->failing["SaveCatalog"] = 1;
  EXPECT_EQ(errorOf(TestPeer::acceptDetectorCatalog(rig.agent(),
                                                    envelopeOf(catalog("c3", {detector(1)})))),
            "SaveCatalog: no space left on device");
  // Compared as whole file contents, so a partial write would show as well as a changed version.
  EXPECT_EQ(testsupport::ReadFile(rig.dir.file("inventory.json")), before);
}

}  // namespace
}  // namespace tessaron::agent
