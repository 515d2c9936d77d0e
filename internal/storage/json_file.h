// Small JSON state files that the agent owns: read whole, rewritten whole.
//
// Both state stores keep one record per file, written with two-space indent and
// a final line feed, and replace the file in one step so that a crash at any
// moment leaves either the old or the new content under the file's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/file_trust.h"
#include "internal/model/json.h"

namespace tessaron::storage {

// The record kept in the file at path, or std::nullopt when the file does not
// exist (nothing is created then). The file is read once it has passed the
// checks of base::OpenTrustedFile, whose refusals are returned unchanged.
// Fails with "read <what>: <cause>" when the file
// cannot be read and "parse <what>: <cause>" when its content does not decode as
// R; an empty file is a decoding failure. A damaged file is left as it is.
template <model::json::Record R>
[[nodiscard]] base::Result<std::optional<R>> LoadJsonFile(const std::string& path,
                                                          std::string_view what) {
  auto text = base::ReadTrustedFile(path, base::Secrecy::kPublic);
  if (!text && text.error().Is(base::ErrUntrusted())) return base::Fail(text.error());
  if (!text) {
    if (text.error().Is(base::ErrNotExist())) return std::optional<R>();
    return base::Fail(base::Error::Wrap("read " + std::string(what), text.error()));
  }
  auto record = model::json::Decode<R>(*text);
  if (!record) return base::Fail(base::Error::Wrap("parse " + std::string(what), record.error()));
  return std::optional<R>(std::move(*record));
}

// The bytes SaveJsonFile writes for record: two-space indented JSON and one line
// feed. Fails only when a time cannot be written.
template <model::json::Record R>
[[nodiscard]] base::Result<std::string> EncodeJsonFile(const R& record) {
  TESSARON_ASSIGN_OR_RETURN(std::string text, model::json::EncodeIndent(record));
  text += '\n';
  return text;
}

// Replaces the file at path with record, encoded as by EncodeJsonFile: missing
// parent directories are created with mode 0700, the bytes go to path + ".tmp"
// (mode 0600) and that file is renamed onto path. Errors are the encoder's or the
// file system's, without a prefix; on failure the previous file is left in place.
template <model::json::Record R>
[[nodiscard]] base::Status SaveJsonFile(const std::string& path, const R& record) {
  TESSARON_ASSIGN_OR_RETURN(std::string bytes, EncodeJsonFile(record));
  return base::AtomicWrite(path, bytes, 0600, base::ParentDirs::kCreate);
}

}  // namespace tessaron::storage
