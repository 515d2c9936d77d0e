// The agent's configuration file.
//
// One JSON object, read once per command by Load, which fills in the defaults
// and checks the rules of Validate. After a successful enrolment the file is
// rewritten once without the one-time token (SaveWithoutEnrollmentToken). The
// record is never changed after Load; share it read-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessaron::config {

inline constexpr std::string_view kDefaultPath = "/etc/kelbrant-tessaron/config.json";

// Fields in file key order.
struct Config {
  std::string ControlPlaneURL;          // control_plane_url, required
  std::string VMID;                     // vm_id, required
  std::string EnrollmentToken;          // enrollment_token, one-time, left out when empty
  std::string SigningPublicKeyPath;     // signing_public_key_path, required
  std::string DataDirectory;            // data_directory, default <config dir>/data
  std::string RootCAPath;               // root_ca_path, left out when empty
  int64_t PollIntervalSeconds = 0;      // poll_interval_seconds, default 20, 5..3600
  int64_t RequestTimeoutSeconds = 0;    // request_timeout_seconds, default 30, 5..300
  std::string UpdateManifestURL;        // update_manifest_url, default on the release host
  std::string UpdateSignatureURL;       // update_signature_url, default on the release host
  int64_t UpdateIntervalSeconds = 0;    // update_interval_seconds, default 300, only 300
  bool AllowInsecureLocalHTTP = false;  // allow_insecure_local_http

  // The file Load read the record from (device and inode), so that the
  // rewrite replaces that file and no other. Never written, and not part of
  // the record's value: two records that differ only here are equal.
  struct Source {
    dev_t device = 0;
    ino_t inode = 0;
    [[nodiscard]] bool known() const { return device != 0 || inode != 0; }
    friend bool operator==(const Source&, const Source&) { return true; }
  };
  Source LoadedFrom;

  // Nothing, or the first broken rule in this order: "vm_id is required",
  // "control_plane_url is required", "control_plane_url must be an absolute
  // URL", "control_plane_url must use HTTPS; HTTP is only available for
  // explicitly enabled localhost development", "signing_public_key_path is
  // required", "poll_interval_seconds must be between 5 and 3600",
  // "request_timeout_seconds must be between 5 and 300", "<key> must be an
  // absolute HTTPS URL" for either update URL, "update_interval_seconds must be
  // 300". Plain HTTP passes only for the hosts localhost, 127.0.0.1 and ::1 with
  // AllowInsecureLocalHTTP set.
  [[nodiscard]] base::Status Validate() const;

  // Writes the record to path without the enrolment token (this record keeps
  // its own): two-space indented JSON in key order plus a line feed, mode 0600,
  // replacing the old file in one step. The file there is found as Load finds
  // it (base::OpenTrustedFile, with its refusals): when path is a symbolic
  // link, the file it leads to is replaced in its own directory and the link
  // stays ("resolve <path>: <reason>" when it leads nowhere). A record that
  // Load read is written only over the file it was read from: "refusing to
  // rewrite configuration <path>: it now leads to <file>, not to the file that
  // was read" otherwise. Where nothing is at path, the file is written where
  // path names it (after base::CheckTrustedDirectory of its folder), parent
  // directories created with 0700. On failure the previous file stays as it
  // was.
  [[nodiscard]] base::Status SaveWithoutEnrollmentToken(const std::string& path) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads, defaults and validates the file at path, opened and read once after
// the checks of base::OpenTrustedFile. Errors: that check's refusals
// ("insecure file ...", "insecure directory ...") unchanged, "read
// configuration: <system error>", "parse configuration: <decoder error>" (not
// JSON, not one object, a value of the wrong type), or the message of the
// broken rule.
// Keys match regardless of letter case; unknown keys are ignored. Defaults apply
// to fields that are absent, empty or 0; a negative number keeps its value.
[[nodiscard]] base::Result<Config> Load(const std::string& path);

// The default update URLs: HTTPS on the release-storage host fixed at build time.
[[nodiscard]] std::string DefaultUpdateManifestURL();
[[nodiscard]] std::string DefaultUpdateSignatureURL();

}  // namespace tessaron::config
