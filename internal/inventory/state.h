// The inventory state store: the accepted detector catalogue, the last known
// result of every detector and the times of the last scan and of the last full
// snapshot, kept in one JSON file in the data directory.
//
// Like the job state store (storage/state.h) every operation reads the file
// under the store's lock, reusing the last record read while the file's
// identity is unchanged (JsonStore), and every changing operation writes it
// back whole, replacing the file in one step. A file that cannot be read or
// decoded makes every operation fail and is never repaired or reset. One agent
// process owns the file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/records.h"
#include "internal/model/records_json.h"
#include "internal/model/time.h"
#include "internal/storage/json_store.h"

namespace tessaron::inventory {

// The inventory state file's name in the data directory.
inline constexpr std::string_view kInventoryFile = "inventory.json";

// The content of the inventory file.
struct State {
  std::optional<model::DetectorCatalog> Catalog;
  // The last result per software id, keyed by the id in decimal.
  std::map<std::string, model::InventoryItem> Results;
  // When the last committed scan started; the zero time means never.
  model::Time LastScanAt;
  // When the last scan committed as a full snapshot started; zero means never.
  model::Time LastFullReport;
};

}  // namespace tessaron::inventory

// The file encoding: keys in this order; "catalog" and "results" are left out
// when empty, the times are always written.
namespace tessaron::model::json {

template <>
struct Fields<inventory::State> {
  using R = inventory::State;
  static constexpr auto kList = std::make_tuple(
      Field("catalog", &R::Catalog, kOmitEmpty), Field("results", &R::Results, kOmitEmpty),
      Field("last_scan_at", &R::LastScanAt), Field("last_full_report", &R::LastFullReport));
};

}  // namespace tessaron::model::json

namespace tessaron::inventory {

// A full snapshot is due this long after the last one.
inline constexpr std::chrono::hours kFullSnapshotInterval{24};

// What a scan has to upload.
struct ScanChanges {
  // The results to upload, in the order the scan produced them.
  std::vector<model::InventoryItem> Items;
  // True when Items are all the scan's results as a full snapshot.
  bool Full = false;
};

class Store {
 public:
  // A store for the file at path. Nothing is read or created until the first
  // operation.
  [[nodiscard]] static Store New(std::string path);

  // Moving gives the new store a lock of its own; a store must not be moved while
  // one of its operations runs.
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) = delete;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const std::string& path() const { return file_.path(); }

  // The state as the file holds it now (the caller owns it); a missing file is a state without
  // catalogue, with no results and both times zero.
  // Errors: "read inventory state: <cause>", "parse inventory state: <cause>".
  [[nodiscard]] base::Result<State> Load();

  // The stored catalogue's Version, empty without one: what every heartbeat
  // names, read without a copy of the state. Load's errors.
  [[nodiscard]] base::Result<std::string> CatalogVersion();

  // Stores an accepted catalogue. When the stored catalogue has the same Version
  // (byte for byte) only the catalogue is replaced; otherwise the results are
  // dropped and both times reset to zero, so the next scan is a full snapshot.
  [[nodiscard]] base::Status SaveCatalog(model::DetectorCatalog catalog);

  // The results of a scan started at now that have to be uploaded: all of them
  // as a full snapshot when none was ever made or the last one started at least
  // kFullSnapshotInterval before now; otherwise those without a stored result or
  // whose stored result differs in Installed, Version or Error. Writes nothing.
  [[nodiscard]] base::Result<ScanChanges> Changes(std::span<const model::InventoryItem> items,
                                                  model::Time now);

  // Records a reported scan started at now: stores every item under its id
  // (results of other ids stay), sets LastScanAt to now and, when full, also
  // LastFullReport.
  [[nodiscard]] base::Status CommitScan(std::span<const model::InventoryItem> items,
                                        model::Time now, bool full);

  // The changing operations fail with Load's errors without writing anything,
  // and otherwise with the file system's error, leaving the previous file.

 private:
  explicit Store(std::string path);

  storage::JsonStore<State> file_;
};

}  // namespace tessaron::inventory
