// The records exchanged with the control plane and kept in the state files.
// Plain data; their JSON shapes are declared in records_json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/time.h"

namespace tessaron::model {

// A list that may be absent (written as null) or present (written as an array,
// possibly []). Absent and empty read alike.
template <class T>
using List = std::optional<std::vector<T>>;

// The entries of a list, none when it is absent.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}
using StringMap = std::map<std::string, std::string>;

struct SignedEnvelope {
  std::string Algorithm;
  std::string KeyID;
  std::string Payload;
  std::string Signature;
};

struct Step {
  std::string ID;
  int64_t SoftwareID = 0;
  std::string Title;
  std::string Shell;
  std::string Script;
  StringMap Environment;
  std::string WorkingDir;
  int64_t TimeoutSeconds = 0;
  bool Sensitive = false;
  bool RebootAfter = false;
};

struct Recipe {
  std::string ID;
  std::string Version;
  std::string Title;
  std::string Description;
  List<std::string> Platforms;
  List<std::string> Architectures;
  StringMap Metadata;
  List<Step> Detectors;
  List<Step> Steps;
  List<Step> Verify;
};

struct Job {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string VMID;
  std::string Nonce;
  Time IssuedAt;
  Time ExpiresAt;
  std::string Kind;
  std::optional<model::Recipe> Recipe;
};

struct Detector {
  int64_t SoftwareID = 0;
  std::string Slug;
  std::string Title;
  std::string Shell;
  std::string Script;
  int64_t TimeoutSeconds = 0;
  bool Sensitive = false;
};

struct DetectorCatalog {
  int64_t SchemaVersion = 0;
  std::string VMID;
  std::string Version;
  Time GeneratedAt;
  List<Detector> Detectors;
};

struct InventoryItem {
  int64_t SoftwareID = 0;
  bool Installed = false;
  std::string Version;
  std::string Error;
};

struct InventoryReport {
  std::string CatalogVersion;
  bool FullSnapshot = false;
  Time CheckedAt;
  List<InventoryItem> Items;
};

struct EnrollmentRequest {
  std::string VMID;
  std::string Token;
  std::string PublicKeyModulus;
  std::string PublicKeyExponent;
  std::string Version;
  std::string OperatingSystem;
  std::string Architecture;
  std::string Hostname;
};

struct EnrollmentResponse {
  std::string AgentID;
};

struct HeartbeatRequest {
  std::string AgentID;
  std::string VMID;
  std::string Version;
  std::string OperatingSystem;
  std::string Architecture;
  std::string Hostname;
  std::string CurrentJobID;
  std::string DetectorCatalogVersion;
  Time SentAt;
};

struct HeartbeatResponse {
  std::optional<SignedEnvelope> Job;
  std::optional<SignedEnvelope> DetectorCatalog;
  int64_t PollAfterSeconds = 0;
};

// The status values a job report carries.
using JobStatus = std::string;
inline constexpr const char* kStatusAccepted = "accepted";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusVerifying = "verifying";
inline constexpr const char* kStatusWaitingForReboot = "waiting_for_reboot";
inline constexpr const char* kStatusSucceeded = "succeeded";
inline constexpr const char* kStatusFailed = "failed";

struct JobReport {
  JobStatus Status;
  std::string StepID;
  int64_t StepIndex = 0;
  std::string Message;
  std::string Output;
  Time OccurredAt;
};

}  // namespace tessaron::model
