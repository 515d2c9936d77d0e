/*
 * Applies catalogues and scan results to the stored state, each operation going through one
 * JsonStore. Changes compares a scan with the stored results and CommitScan then stores it, in
 * that order: committed first, a scan outside a full snapshot would find no difference.
 * SaveCatalog with another version clears what both build on.
 */
#include "internal/inventory/state.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tessaron::inventory {

namespace {

// The key of a software id in State::Results.
std::string resultKey(int64_t softwareID) { return std::to_string(softwareID); }

}  // namespace

Store Store::New(std::string path) { return Store(std::move(path)); }

Store::Store(std::string path) : file_(std::move(path), "inventory state") {}

base::Result<State> Store::Load() { return file_.Load(); }

base::Result<std::string> Store::CatalogVersion() {
  return file_.View(
      [](const State& state) { return state.Catalog ? state.Catalog->Version : std::string(); });
}

base::Status Store::SaveCatalog(model::DetectorCatalog catalog) {
  return file_.Update([&](State& state) -> base::Status {
    // Worked out before the move below overwrites the stored version. With no stored catalogue it
    // is false, so a first catalogue also clears results and times.
    const bool sameVersion = state.Catalog && state.Catalog->Version == catalog.Version;
    state.Catalog = std::move(catalog);
    if (sameVersion) return {};
    state.Results.clear();
    state.LastScanAt = model::Time();
    state.LastFullReport = model::Time();
    return {};
  });
}

base::Result<ScanChanges> Store::Changes(std::span<const model::InventoryItem> items,
                                         model::Time now) {
  TESSARON_ASSIGN_OR_RETURN(State state, file_.Load());
  ScanChanges changes;
  // A clock set back makes the difference negative: no snapshot is due until it
  // has caught up with the stored time.
  changes.Full =
      state.LastFullReport.IsZero() || now.Sub(state.LastFullReport) >= kFullSnapshotInterval;
  // Items are compared with the stored results, not with each other: an id listed twice can be
  // returned twice.
  for (const model::InventoryItem& item : items) {
    bool include = changes.Full;
    if (!include) {
      auto stored = state.Results.find(resultKey(item.SoftwareID));
      include = stored == state.Results.end() || stored->second.Installed != item.Installed ||
                stored->second.Version != item.Version || stored->second.Error != item.Error;
    }
    if (include) changes.Items.push_back(item);
  }
  return changes;
}

base::Status Store::CommitScan(std::span<const model::InventoryItem> items, model::Time now,
                               bool full) {
  return file_.Update([&](State& state) -> base::Status {
    // Of two items with the same id the later one stays.
    for (const model::InventoryItem& item : items) state.Results[resultKey(item.SoftwareID)] = item;
    state.LastScanAt = now;
    // A partial scan leaves this time alone, so frequent partial scans cannot put off the next
    // full snapshot.
    if (full) state.LastFullReport = now;
    return {};
  });
}

}  // namespace tessaron::inventory
