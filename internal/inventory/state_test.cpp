// The inventory state store: file encoding, catalogue versions and which results
// a scan uploads. Damaged, unreadable and unwritable files are covered for both
// stores in state_files_test.cpp.
#include "internal/inventory/state.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tessaron::inventory {
namespace {

using model::InventoryItem;
using model::Time;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2025-03-04T05:06:07Z
const Time kT0(1741064767, 0);

InventoryItem item(int64_t id, bool installed, std::string version = "", std::string error = "") {
  return InventoryItem{id, installed, std::move(version), std::move(error)};
}

// Detector ids count up from 2, so three detectors get 2, 3 and 4. Two catalogues of one version
// made here differ only in how many detectors they hold.
model::DetectorCatalog catalog(std::string version, int detectors = 1) {
  model::DetectorCatalog c;
  c.SchemaVersion = 1;
  c.VMID = "vm-1";
  c.Version = std::move(version);
  c.GeneratedAt = kT0;
  // The list is optional: it has to exist before the loop can append to it, and with no detectors
  // it stays present but empty.
  c.Detectors.emplace();
  for (int i = 0; i < detectors; ++i) {
    c.Detectors->push_back({2 + i, "curl", "curl", "sh", "curl --version", 0, false});
  }
  return c;
}

// Keeps the order of the items, so comparing ids also checks the order in which Changes returns
// them.
std::vector<int64_t> idsOf(const std::vector<InventoryItem>& items) {
  std::vector<int64_t> ids;
  for (const auto& i : items) ids.push_back(i.SoftwareID);
  return ids;
}

// Gives each test its own temporary directory and a store on a file that does not exist yet. The
// members are initialised in declaration order, and each needs the one before: the path comes from
// the directory, the store from the path.
class InventoryStore : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("data/inventory.json");
  Store store_ = Store::New(path_);

  std::string fileText() const { return testsupport::ReadFile(path_); }

  // A failed load marks the test as failed and yields an empty State, so the caller goes on
  // without reading a missing value.
  State mustLoad() {
    auto s = store_.Load();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : State{};
  }
};

TEST_F(InventoryStore, MissingFileNeedsAFullSnapshotAndIsNotCreated) {
  State s = mustLoad();
  EXPECT_FALSE(s.Catalog.has_value());
  EXPECT_TRUE(s.Results.empty());
  EXPECT_TRUE(s.LastScanAt.IsZero());
  EXPECT_TRUE(s.LastFullReport.IsZero());

  // The ids are deliberately not ascending: getting 7 before 3 back shows that scan order is kept,
  // not sorted.
  const std::vector<InventoryItem> items = {item(7, true, "1"), item(3, false)};
  auto changes = store_.Changes(items, kT0);
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_TRUE(changes->Full);
  EXPECT_EQ(idsOf(changes->Items), (std::vector<int64_t>{7, 3}));
  // Not even the data directory has appeared, so neither Load nor Changes wrote anything.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(InventoryStore, WritesTheFileWithResultsInKeyTextOrder) {
  ASSERT_TRUE(store_.SaveCatalog(catalog("v1")));
  // The whole text is compared, so it also pins what is left out: there is no "results" key while
  // the map is empty, and the detector's trailing 0 and false do not appear.
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"catalog\": {\n"
            "    \"schema_version\": 1,\n"
            "    \"vm_id\": \"vm-1\",\n"
            "    \"version\": \"v1\",\n"
            "    \"generated_at\": \"2025-03-04T05:06:07Z\",\n"
            "    \"detectors\": [\n"
            "      {\n"
            "        \"software_id\": 2,\n"
            "        \"slug\": \"curl\",\n"
            "        \"title\": \"curl\",\n"
            "        \"shell\": \"sh\",\n"
            "        \"script\": \"curl --version\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"last_scan_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"last_full_report\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");

  // Ids 2 and 10 tell text order from numeric order: as keys "10" comes before "2", because '1'
  // sorts before '2'.
  const std::vector<InventoryItem> scan = {item(2, true, "8.5.0"),
                                           item(10, false, "", "timed out")};
  ASSERT_TRUE(store_.CommitScan(scan, kT0.Add(250ms), true));
  const std::string text = fileText();
  // Compares from the results to the end of the file. The catalogue before them is unchanged, and
  // the last check only makes sure it still comes first.
  EXPECT_EQ(text.substr(text.find("  \"results\"")),
            "  \"results\": {\n"
            "    \"10\": {\n"
            "      \"software_id\": 10,\n"
            "      \"installed\": false,\n"
            "      \"error\": \"timed out\"\n"
            "    },\n"
            "    \"2\": {\n"
            "      \"software_id\": 2,\n"
            "      \"installed\": true,\n"
            "      \"version\": \"8.5.0\"\n"
            "    }\n"
            "  },\n"
            "  \"last_scan_at\": \"2025-03-04T05:06:07.25Z\",\n"
            "  \"last_full_report\": \"2025-03-04T05:06:07.25Z\"\n"
            "}\n");
  EXPECT_TRUE(text.starts_with("{\n  \"catalog\": {\n"));
}

TEST_F(InventoryStore, CommitScanMovesTheSnapshotTimeOnlyWhenFull) {
  ASSERT_TRUE(store_.SaveCatalog(catalog("v1")));
  ASSERT_TRUE(store_.CommitScan(std::vector{item(1, true, "1"), item(2, true, "2")}, kT0, true));
  // A partial scan an hour later that covers only id 2. It should move LastScanAt to 06:06:07 and
  // leave LastFullReport at 05:06:07.
  ASSERT_TRUE(store_.CommitScan(std::vector{item(2, false)}, kT0.Add(1h), false));

  State s = mustLoad();
  EXPECT_EQ(s.LastScanAt, kT0.Add(1h));
  EXPECT_EQ(s.LastFullReport, kT0);
  // Checked before the lookups below, because operator[] would add an empty item for a missing key
  // and hide the loss.
  ASSERT_EQ(s.Results.size(), 2u);
  EXPECT_EQ(s.Results["1"].Version, "1");  // not in the second scan: kept
  EXPECT_FALSE(s.Results["2"].Installed);  // replaced
  // The stored item is replaced whole: the old version "2" does not survive next to the new
  // Installed value.
  EXPECT_EQ(s.Results["2"].Version, "");
  EXPECT_NE(fileText().find("\"last_full_report\": \"2025-03-04T05:06:07Z\""), std::string::npos);
  EXPECT_NE(fileText().find("\"last_scan_at\": \"2025-03-04T06:06:07Z\""), std::string::npos);
}

// Stores five results at kT0, then asks for the changes of one scan at several times. Changes
// stores nothing, so the cases do not affect each other and each is measured from the same
// snapshot at kT0.
TEST_F(InventoryStore, ChangesSendsTheChangedItemsOrAFullSnapshotEvery24Hours) {
  ASSERT_TRUE(store_.CommitScan(
      std::vector{item(1, true, "1.0"), item(2, true, "2.0", "warn"), item(3, true, "3.0"),
                  item(5, true, "5.0"), item(6, true, "6.0")},
      kT0, true));
  const std::string before = fileText();

  // 3 has another version, 1 is identical, 4 is new, 2 differs only in its
  // error text, 5 only in Installed; 6 was stored but is not scanned.
  const std::vector<InventoryItem> scan = {item(3, true, "3.1"), item(1, true, "1.0"),
                                           item(4, false), item(2, true, "2.0", "warn!"),
                                           item(5, false, "5.0")};
  // The scan order 3, 1, 4, 2, 5 without the identical 1. Id 6 is in neither list: a stored result
  // that the scan lacks is not reported, even in a full snapshot.
  const std::vector<int64_t> changed = {3, 4, 2, 5};
  const std::vector<int64_t> all = {3, 1, 4, 2, 5};
  // The cases close in on the limit from both sides: 24h less 1ns is still partial, 24h is full.
  // The last one adds 86400 seconds, also exactly 24h, under a three hour offset, so the elapsed
  // time must come from the instants and not from the local clock reading.
  struct Case {
    const char* name;
    Time now;
    bool full;
  } cases[] = {
      {"a minute later", kT0.Add(1min), false},
      {"23h59m later", kT0.Add(23h + 59min), false},
      {"one nanosecond short of 24h", kT0.Add(24h - 1ns), false},
      {"exactly 24h later", kT0.Add(24h), true},
      {"25h later", kT0.Add(25h), true},
      {"clock set back an hour", kT0.Add(-1h), false},
      {"clock set back 30 days", kT0.Add(-30 * 24h), false},
      {"same instant in another offset", Time(kT0.UnixSeconds() + 86400, 0, 3 * 3600), true},
  };
  for (const Case& c : cases) {
    auto changes = store_.Changes(scan, c.now);
    ASSERT_TRUE(changes) << c.name << ": " << changes.error().message();
    EXPECT_EQ(changes->Full, c.full) << c.name;
    EXPECT_EQ(idsOf(changes->Items), c.full ? all : changed) << c.name;
  }
  ASSERT_FALSE(scan.empty());
  auto changes = store_.Changes(scan, kT0.Add(1min));
  ASSERT_TRUE(changes);
  // The changed ids are 3, 4, 2, 5, so index 1 is the new item 4 and index 2 is item 2 with its
  // new error text.
  EXPECT_EQ(changes->Items[1].SoftwareID, 4);
  EXPECT_EQ(changes->Items[2].Error, "warn!");  // items are returned as scanned
  EXPECT_EQ(fileText(), before) << "Changes must not write";
}

TEST_F(InventoryStore, CatalogueVersionDecidesWhetherResultsSurvive) {
  ASSERT_TRUE(store_.SaveCatalog(catalog("v1")));
  ASSERT_TRUE(store_.CommitScan(std::vector{item(2, true, "1")}, kT0, true));

  // The same version re-sent only replaces the catalogue.
  ASSERT_TRUE(store_.SaveCatalog(catalog("v1", 3)));
  State s = mustLoad();
  ASSERT_TRUE(s.Catalog.has_value());
  EXPECT_EQ(s.Catalog->Detectors->size(), 3u);
  EXPECT_EQ(s.Results.size(), 1u);
  EXPECT_EQ(s.LastScanAt, kT0);
  EXPECT_EQ(s.LastFullReport, kT0);
  // One hour after the snapshot with an identical item, nothing is left to upload. This holds only
  // if both the result and LastFullReport survived.
  auto changes = store_.Changes(std::vector{item(2, true, "1")}, kT0.Add(1h));
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->Full);
  EXPECT_TRUE(changes->Items.empty());

  // Versions compare byte for byte: "V1" is another version.
  model::DetectorCatalog next = catalog("V1");
  // A present but empty list, which is written as [] and not as null.
  next.Detectors = std::vector<model::Detector>{};
  ASSERT_TRUE(store_.SaveCatalog(next));
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"catalog\": {\n"
            "    \"schema_version\": 1,\n"
            "    \"vm_id\": \"vm-1\",\n"
            "    \"version\": \"V1\",\n"
            "    \"generated_at\": \"2025-03-04T05:06:07Z\",\n"
            "    \"detectors\": []\n"
            "  },\n"
            "  \"last_scan_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"last_full_report\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
  // The same call as before the version change, with the opposite outcome: LastFullReport is zero
  // again, so the unchanged item is uploaded once more.
  changes = store_.Changes(std::vector{item(2, true, "1")}, kT0.Add(1h));
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->Full);
  EXPECT_EQ(changes->Items.size(), 1u);
}

TEST_F(InventoryStore, ReadsFilesWrittenByOthers) {
  // Mixes what the decoder has to accept: unknown keys at two levels, null for the results, a key
  // in capitals, a time with an offset, and no "last_full_report" at all.
  dir_.write("data/inventory.json",
             R"({"note": 1, "catalog": {"version": "v9", "extra": true}, "results": null,
                "LAST_SCAN_AT": "2025-03-04T07:06:07+02:00"})");
  State s = mustLoad();
  ASSERT_TRUE(s.Catalog.has_value());
  EXPECT_EQ(s.Catalog->Version, "v9");
  // An absent list stays distinct from an empty one.
  EXPECT_FALSE(s.Catalog->Detectors.has_value());
  EXPECT_TRUE(s.Results.empty());
  // 07:06:07 at +02:00 is 05:06:07 UTC, the instant of kT0.
  EXPECT_EQ(s.LastScanAt, kT0);
  EXPECT_TRUE(s.LastFullReport.IsZero());

  // The commit writes the file anew from the decoded record. The unknown keys "note" and "extra"
  // are gone, the capitalised key is back in its declared form, and the catalogue's absent members
  // appear with their empty values, the detectors as null. Since the scan was not full,
  // "last_full_report" stays at the zero time.
  ASSERT_TRUE(store_.CommitScan(std::vector{item(1, true)}, kT0.Add(1s), false));
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"catalog\": {\n"
            "    \"schema_version\": 0,\n"
            "    \"vm_id\": \"\",\n"
            "    \"version\": \"v9\",\n"
            "    \"generated_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"detectors\": null\n"
            "  },\n"
            "  \"results\": {\n"
            "    \"1\": {\n"
            "      \"software_id\": 1,\n"
            "      \"installed\": true\n"
            "    }\n"
            "  },\n"
            "  \"last_scan_at\": \"2025-03-04T05:06:08Z\",\n"
            "  \"last_full_report\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
}

}  // namespace
}  // namespace tessaron::inventory
