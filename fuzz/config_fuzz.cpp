// The configuration loader: the input is the whole configuration file.
// Properties: a file that loads is written back without its enrolment token,
// and that file loads to the same record with an empty token; a file that
// does not load fails with one of the loader's messages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/config/config.h"

using namespace tessaron;

namespace {

// A directory of this process for the file under test, removed at exit.
const std::filesystem::path& workDirectory() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const std::filesystem::path shm("/dev/shm");
    std::string pattern =
        (std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path()) /
        "tessaron-config-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(workDirectory()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

bool knownFailure(const std::string& m) {
  static constexpr std::string_view kRules[] = {
      "vm_id is required",
      "control_plane_url is required",
      "control_plane_url must be an absolute URL",
      // One message, too long for a line.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "control_plane_url must use HTTPS; HTTP is only available for explicitly enabled localhost "
      "development",
      "signing_public_key_path is required",
      "poll_interval_seconds must be between 5 and 3600",
      "request_timeout_seconds must be between 5 and 300",
      "update_manifest_url must be an absolute HTTPS URL",
      "update_signature_url must be an absolute HTTPS URL",
      "update_interval_seconds must be 300",
  };
  if (m.starts_with("parse configuration: ")) return true;
  for (std::string_view rule : kRules) {
    if (m == rule) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = workDirectory() / "config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  auto loaded = config::Load(path);
  if (!loaded) {
    FUZZ_CHECK(knownFailure(loaded.error().message()));
    return 0;
  }
  FUZZ_CHECK(!loaded->DataDirectory.empty());

  // A record that Load read replaces only the file it was read from; written
  // elsewhere, it goes where nothing is yet.
  const std::string savedPath = workDirectory() / "saved" / "config.json";
  std::filesystem::remove(savedPath);
  FUZZ_CHECK(loaded->SaveWithoutEnrollmentToken(savedPath).has_value());
  auto reloaded = config::Load(savedPath);
  FUZZ_CHECK(reloaded.has_value());
  config::Config expected = *loaded;
  expected.EnrollmentToken.clear();
  FUZZ_CHECK(*reloaded == expected);
  return 0;
}
