/*
 * Tests how raw detector output becomes a version and how a whole scan behaves against a scripted
 * runner, a recording control plane and an inventory store that can be told to fail. A typical
 * scan test saves a catalogue, scripts a result per step id, calls scanInventory through TestPeer
 * and compares the journal, which shows runs, uploads and commits in one sequence. The tests move
 * the rig's clock by hand, so the times in reports and state can be compared exactly.
 */
#include <map>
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

// The cases fix the order of the cleaning: NUL bytes, then outer white space, then the first line,
// then the byte limit. In "cut inside a character" 199 letters and a two-byte character make 201
// bytes, and the cut at 200 leaves the lone first byte \xC3.
TEST(DetectorVersion, FirstNonBlankLineCutTo200Bytes) {
  const std::string long200(200, 'v');
  struct Case {
    const char* name;
    std::string output, want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "1.2.3\n", "1.2.3"},
      {"blank first line, trailing spaces kept", "\n1.2.3  \nsecond line\n", "1.2.3  "},
      {"trailing spaces of a last line trimmed", "1.2.3  \n", "1.2.3"},
      {"carriage return ends the line", "2.0\r\nrest", "2.0"},
      {"leading white space", " \t 3.1", "3.1"},
      {"nul bytes removed first",
       std::string("\0 4.\0"
                   "5\0\n",
                   8),
       "4.5"},
      {"exactly 200 bytes", long200 + "\n", long200},
      {"cut at 200 bytes", long200 + "tail", long200},
      {"cut inside a character", std::string(199, 'v') + "\xC3\xA9",
       std::string(199, 'v') + "\xC3"},
      {"only white space", " \n\t\r\n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detectorVersion(c.output), c.want) << c.name;
}

using namespace testsupport;

base::Status scan(AgentRig& rig) { return TestPeer::scanInventory(rig.agent(), rig.context()); }

// item as JSON, to compare whole items.
std::string text(const model::InventoryItem& item) {
  // A failed encoding yields its error text, which then shows up in the failed comparison.
  auto json = model::json::Encode(item);
  return json ? *json : json.error().message();
}

std::vector<std::string> texts(const model::List<model::InventoryItem>& items) {
  std::vector<std::string> out;
  // A list that is not set gives the same empty result as an empty one.
  if (items) {
    for (const auto& item : *items) out.push_back(text(item));
  }
  return out;
}

// Four scans on one rig, each compared with what the one before committed, so their order matters.
TEST(Scan, TheFirstIsAFullSnapshotThenOnlyChangesAreSent) {
  AgentRig rig;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(
      catalog("c1", {detector(1, "echo 1.0"), detector(2), detector(3)})));
  rig.runner->script["inventory-1"] = exited("inventory-1", 0, "1.0\n");
  rig.runner->script["inventory-2"] = exited("inventory-2", 1);
  rig.runner->script["inventory-3"] = exited("inventory-3", 1);
  // Drops the entries of the setup, so the journal holds this scan alone.
  rig.journal.clear();
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_EQ(rig.journal, (Journal{"run inventory-1", "run inventory-2", "run inventory-3",
                                  "upload full 3", "CommitScan 3 full"}));
  ASSERT_EQ(rig.controlPlane->uploads.size(), 1u);
  const model::InventoryReport& first = rig.controlPlane->uploads[0];
  EXPECT_EQ(first.CatalogVersion, "c1");
  EXPECT_EQ(first.CheckedAt, rig.clock->wall);
  EXPECT_EQ(texts(first.Items),
            (std::vector<std::string>{R"({"software_id":1,"installed":true,"version":"1.0"})",
                                      R"({"software_id":2,"installed":false})",
                                      R"({"software_id":3,"installed":false})"}));
  // A full commit moves LastFullReport; a commit of changes leaves it, as the check an hour later
  // shows.
  EXPECT_EQ(rig.inventoryState().LastFullReport, rig.clock->wall);

  rig.clock->pass(std::chrono::hours(1));
  // Only software 2 changes. The blank first line is trimmed away, and the spaces after 2.5 stay
  // because they do not end the output.
  rig.runner->script["inventory-2"] = exited("inventory-2", 0, "\n2.5  \nmore\n");
  rig.journal.clear();
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_EQ(rig.journal, (Journal{"run inventory-1", "run inventory-2", "run inventory-3",
                                  "upload changes 1", "CommitScan 3 changes"}));
  EXPECT_EQ(texts(rig.controlPlane->uploads.back().Items),
            std::vector<std::string>{R"({"software_id":2,"installed":true,"version":"2.5  "})"});
  inventory::State state = rig.inventoryState();
  EXPECT_EQ(state.LastScanAt, rig.clock->wall);
  EXPECT_EQ(state.LastFullReport, rig.clock->wall.Add(-std::chrono::hours(1)));

  // Nothing changed: nothing is sent, the scan is still recorded.
  rig.clock->pass(std::chrono::hours(1));
  rig.journal.clear();
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_EQ(rig.journal.back(), "CommitScan 3 changes");
  // Still the two uploads of the first two scans.
  EXPECT_EQ(rig.controlPlane->uploads.size(), 2u);
  EXPECT_EQ(rig.log().back(), "inventory scan done: 3 items, nothing changed, nothing uploaded");

  // A day after the first, all results go again as a full snapshot.
  rig.clock->pass(std::chrono::hours(22));
  // 1 + 1 + 22 hours since the first scan make the full day, although the scan before this one is
  // only 22 hours old.
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_TRUE(rig.controlPlane->uploads.back().FullSnapshot);
}

TEST(Scan, EachDetectorIsReadByItsExitCode) {
  // Each case scans twice: once to store a known result, then with the
  // outcome of the case; the item of the second scan is compared.
  struct Case {
    const char* name;
    model::Detector detector;
    RunResult before, now;
    std::string want;
  } cases[] = {
      {"installed, version on the first line", detector(12), exited("inventory-12", 1),
       exited("inventory-12", 0, " \n 3.1\r\nrest"),
       R"({"software_id":12,"installed":true,"version":"3.1"})"},
      {"not installed", detector(12), exited("inventory-12", 0, "1.0"), exited("inventory-12", 1),
       R"({"software_id":12,"installed":false})"},
      {"a time-out keeps what was known", detector(12), exited("inventory-12", 0, "1.0"),
       timedOut("inventory-12", "1s"),
       R"({"software_id":12,"installed":true,"version":"1.0","error":"step inventory-12 timed out after 1s"})"},
      {"exit 2 keeps what was known", detector(12), exited("inventory-12", 1),
       exited("inventory-12", 2, "junk"),
       R"({"software_id":12,"installed":false,"error":"step inventory-12 failed with exit code 2"})"},
      // Exit code 0 with an error: refused before it started, never "installed".
      {"refused by the runner", detector(12), exited("inventory-12", 0, "1.0"),
       refused("step timeout exceeds 6h0m0s"),
       R"({"software_id":12,"installed":true,"version":"1.0","error":"step timeout exceeds 6h0m0s"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig per case, so a result known from one case does not carry over into the next.
    AgentRig rig;
    ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {c.detector})));
    // detector(12) runs as step inventory-12, the key under which the runner finds its answer.
    rig.runner->script["inventory-12"] = c.before;
    ASSERT_EQ(errorOf(scan(rig)), "");
    rig.runner->script["inventory-12"] = c.now;
    ASSERT_EQ(errorOf(scan(rig)), "");
    // Results is keyed by the software id as decimal text.
    EXPECT_EQ(text(rig.inventoryState().Results["12"]), c.want);
  }

  // A refused detector without an earlier result is not installed.
  AgentRig rig;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {detector(21)})));
  rig.runner->script["inventory-21"] = refused("step timeout exceeds 6h0m0s");
  ASSERT_EQ(errorOf(scan(rig)), "");
  // With nothing known before, the item keeps its defaults and only gains the error.
  EXPECT_EQ(texts(rig.controlPlane->uploads.back().Items),
            std::vector<std::string>{
                R"({"software_id":21,"installed":false,"error":"step timeout exceeds 6h0m0s"})"});
}

// The exit code is still used and only the output is withheld: the item says installed and carries
// no version, so the printed text does not reach the report.
TEST(Scan, ASensitiveDetectorReportsNoVersion) {
  AgentRig rig;
  model::Detector secret = detector(4);
  secret.Sensitive = true;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {secret})));
  rig.runner->script["inventory-4"] = exited("inventory-4", 0, "secret-1.0\n");
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_EQ(texts(rig.controlPlane->uploads.back().Items),
            std::vector<std::string>{R"({"software_id":4,"installed":true})"});
}

// Shell, script and time limit pass into the step as they are, "BASH" keeping its case. Sensitive
// does not show in the step's JSON: the scan takes it from the detector when it fills in the
// version.
TEST(Scan, TheDetectorStepIsBuiltFromTheDetector) {
  AgentRig rig;
  model::Detector d = detector(7, "echo 7");
  d.Shell = "BASH";
  d.TimeoutSeconds = 45;
  d.Sensitive = true;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {d})));
  std::vector<model::Step> ran;
  rig.runner->onRun = [&](const model::Step& s) { ran.push_back(s); };
  ASSERT_EQ(errorOf(scan(rig)), "");
  ASSERT_EQ(ran.size(), 1u);
  auto json = model::json::Encode(ran[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"id":"inventory-7","software_id":7,"title":"Software 7","shell":"BASH",)"
                   R"("script":"echo 7","timeout_seconds":45})");
}

// The upload sits between Changes and CommitScan, so its failure leaves the store untouched. An
// hour later the same two items go out, again as a full snapshot, because no full report was
// recorded.
TEST(Scan, AFailedUploadRecordsNothingAndTheSameChangesGoAgain) {
  AgentRig rig;
  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {detector(1), detector(2)})));
  // One queued failure: the first upload takes it and the second goes through.
  rig.controlPlane->uploadFailures.push_back(
      base::Error("control plane returned HTTP 503: maintenance"));
  EXPECT_EQ(errorOf(scan(rig)), "control plane returned HTTP 503: maintenance");
  EXPECT_EQ(rig.journal.back(), "upload full 2") << "nothing committed";
  EXPECT_TRUE(rig.inventoryState().LastScanAt.IsZero());
  rig.clock->pass(std::chrono::hours(1));
  ASSERT_EQ(errorOf(scan(rig)), "");
  ASSERT_EQ(rig.controlPlane->uploads.size(), 2u);
  EXPECT_EQ(texts(rig.controlPlane->uploads[1].Items), texts(rig.controlPlane->uploads[0].Items));
  EXPECT_TRUE(rig.controlPlane->uploads[1].FullSnapshot);
}

// Each case stops the scan at a different call, and the journal shows how far it came: a failed
// Load runs no detector, a failed Changes uploads nothing, and a failed CommitScan comes when the
// upload has already gone out.
TEST(Scan, StoreFailuresEndTheScan) {
  struct Case {
    const char* operation;
    Journal want;
  } cases[] = {
      {"Load", {}},
      {"Changes", {"run inventory-1"}},
      {"CommitScan", {"run inventory-1", "upload full 1", "CommitScan 1 full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    AgentRig rig;
    ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {detector(1)})));
    rig.journal.clear();
    rig.inventoryStore->failing[c.operation] = 1;
    EXPECT_EQ(errorOf(scan(rig)), std::string(c.operation) + ": no space left on device");
    EXPECT_EQ(rig.journal, c.want);
  }
}

// Without a catalogue the scan ends before any write, while a saved but empty one goes on to
// CommitScan, so the time of the scan is kept even though there is nothing to upload.
TEST(Scan, WithoutACatalogueNothingHappensAndAnEmptyOneOnlyRecordsItsScans) {
  AgentRig rig;
  ASSERT_EQ(errorOf(scan(rig)), "");
  EXPECT_EQ(rig.journal, Journal{});
  EXPECT_FALSE(std::filesystem::exists(rig.dir.file("inventory.json")));

  ASSERT_TRUE(rig.inventoryStore->SaveCatalog(catalog("c1", {})));
  rig.journal.clear();
  ASSERT_EQ(errorOf(scan(rig)), "");
  rig.clock->pass(std::chrono::minutes(1));
  ASSERT_EQ(errorOf(scan(rig)), "");
  // The first commit counts as full although no items were sent, so the one a minute later is for
  // changes.
  EXPECT_EQ(rig.journal, (Journal{"CommitScan 0 full", "CommitScan 0 changes"}));
  EXPECT_TRUE(rig.controlPlane->uploads.empty());
  EXPECT_EQ(rig.inventoryState().LastScanAt, rig.clock->wall);
}

}  // namespace
}  // namespace tessaron::agent
