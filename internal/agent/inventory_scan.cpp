/*
 * Runs the stored catalogue's detectors one after another, turns each ending into an inventory
 * item and uploads what the store says has changed, or everything when a full snapshot is due.
 * Data goes from Load through the runner and Changes to the control plane and ends in CommitScan.
 * The commit comes last, so a failed upload leaves the stored results as they were and the next
 * scan sends the changes again.
 */
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/agent/detector_internal.h"
#include "internal/base/text.h"

namespace tessaron::agent {
std::string detectorVersion(std::string_view output) {
  std::string text;
  text.reserve(output.size());
  for (char c : output) {
    if (c != '\0') text += c;
  }
  std::string_view version = base::TrimSpace(text);
  version = version.substr(0, version.find_first_of("\r\n"));
  // The limit counts bytes, so a multi-byte character across it is split.
  return std::string(version.substr(0, kMaxDetectorVersionBytes));
}

base::Status Agent::scanInventory(const base::Context& context) {
  TESSARON_ASSIGN_OR_RETURN(inventory::State state, inventoryStore_->Load());
  if (!state.Catalog) return {};
  // One instant for the whole scan: what Changes compares against, the report's
  // time and what the commit records.
  const model::Time now = wallTime(*clock_);

  std::vector<model::InventoryItem> items;
  if (state.Catalog->Detectors) {
    for (const model::Detector& d : *state.Catalog->Detectors) {
      const auto [result, status] = runner_->Run(context, DetectorStep(d));
      model::InventoryItem item;
      item.SoftwareID = d.SoftwareID;
      switch (readDetection(result)) {
        case Detection::kInstalled:
          item.Installed = true;
          if (!d.Sensitive) item.Version = detectorVersion(result.Output);
          break;
        case Detection::kNotInstalled:
          break;
        case Detection::kUnknown:
          // The run says nothing about the software: what was known before
          // stays, with the reason beside it.
          if (auto known = state.Results.find(std::to_string(d.SoftwareID));
              known != state.Results.end()) {
            item.Installed = known->second.Installed;
            item.Version = known->second.Version;
          }
          item.Error = sanitize(status.error().message());
          break;
      }
      items.push_back(std::move(item));
    }
  }

  TESSARON_ASSIGN_OR_RETURN(inventory::ScanChanges changes, inventoryStore_->Changes(items, now));
  // Read here because changes.Items is moved into the report below, while the log line still needs
  // the count.
  const std::size_t uploaded = changes.Items.size();
  const bool full = changes.Full;
  if (!changes.Items.empty()) {
    model::InventoryReport report;
    report.CatalogVersion = state.Catalog->Version;
    report.FullSnapshot = changes.Full;
    report.CheckedAt = now;
    report.Items = std::move(changes.Items);
    TESSARON_TRY(client_->ReportInventory(context, report));
  }
  TESSARON_TRY(inventoryStore_->CommitScan(items, now, full));
  logger_->Log("inventory scan done: " + std::to_string(items.size()) + " items, " +
               (uploaded == 0 ? std::string("nothing changed, nothing uploaded")
                : full        ? std::to_string(uploaded) + " uploaded as a full snapshot"
                              : std::to_string(uploaded) + " changed and uploaded"));
  return {};
}

}  // namespace tessaron::agent
