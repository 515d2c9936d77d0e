// A store kept in one JSON file: the state stores hold the file's path, a lock
// and the last record they decoded, read the file in every operation and write
// every change back whole.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/model/json.h"
#include "internal/storage/json_file.h"

namespace tessaron::storage {

// One record R in the file at a path, in the encoding of json_file.h. Every
// operation holds the store's lock for its whole length, so operations from
// several threads are serialised; there is no lock between processes. A file
// that cannot be read or decoded makes every operation fail and is never
// repaired or reset.
//
// Reading a large file (a detector catalogue of a few MiB) costs milliseconds
// on every iteration of the service loop, so the last decoded record is kept
// with the file's identity (device, inode, size, modification time) and used
// again while that identity is unchanged. Every write replaces the file by a
// rename, which gives it a new identity; a file damaged or replaced by anyone
// else changes it too and is read again.
template <model::json::Record R>
class JsonStore {
 public:
  // A store for the file at path whose error messages call the record what
  // ("read <what>: ...", "parse <what>: ..."). Nothing is read or created until
  // the first operation.
  JsonStore(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}

  // Moving gives the new store a lock of its own; a store must not be moved while
  // one of its operations runs.
  JsonStore(JsonStore&& other) noexcept
      : path_(std::move(other.path_)),
        what_(std::move(other.what_)),
        cached_(std::move(other.cached_)) {}
  JsonStore& operator=(JsonStore&&) = delete;
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // The record as the file holds it now (the caller owns it); a missing file
  // reads as R{} and is not created. Errors: "read <what>: <cause>",
  // "parse <what>: <cause>" (an empty file is a decoding failure).
  [[nodiscard]] base::Result<R> Load() {
    std::lock_guard lock(mu_);
    return loadUnlocked();
  }

  // What read returns for the record as the file holds it now, handed over
  // as a view valid during the call, without a copy of the record; the
  // errors are Load's.
  template <class Read>
  requires std::is_invocable_v<Read&, const R&>
  [[nodiscard]] auto View(Read&& read) -> base::Result<std::invoke_result_t<Read&, const R&>> {
    std::lock_guard lock(mu_);
    std::optional<R> fresh;
    TESSARON_ASSIGN_OR_RETURN(const R* record, currentUnlocked(fresh));
    return read(*record);
  }

  // Reads the record, applies change to it and writes it back, all under the
  // lock. Fails with Load's error or change's error without writing anything,
  // and otherwise returns the save's result: an error of the encoder or the file
  // system, without a prefix, that leaves the previous file in place.
  template <class Change>
  requires std::is_invocable_r_v<base::Status, Change&, R&>
  [[nodiscard]] base::Status Update(Change&& change) {
    std::lock_guard lock(mu_);
    TESSARON_ASSIGN_OR_RETURN(R record, loadUnlocked());
    TESSARON_TRY(change(record));
    return saveUnlocked(record);
  }

 private:
  // What identifies one version of the file: device, inode, size and
  // modification time.
  using FileIdentity = std::tuple<dev_t, ino_t, off_t, time_t, long>;
  struct Cached {
    FileIdentity identity;
    R record;
  };

  // The caller holds mu_.
  [[nodiscard]] base::Result<R> loadUnlocked() {
    std::optional<R> fresh;
    TESSARON_ASSIGN_OR_RETURN(const R* record, currentUnlocked(fresh));
    if (fresh) return std::move(*fresh);
    return *record;
  }

  // The record as the file holds it now: the kept one while the file's
  // identity is unchanged, otherwise the file's (or R{} for a missing file)
  // read into fresh and kept. The caller holds mu_.
  [[nodiscard]] base::Result<const R*> currentUnlocked(std::optional<R>& fresh) {
    std::optional<FileIdentity> identity;
    if (struct stat st{}; ::stat(path_.c_str(), &st) == 0) {
      identity =
          FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      if (cached_ && cached_->identity == *identity) return &cached_->record;
    }
    // Taken before the read: should the file change in between, its identity
    // differs from the one kept and the next load reads it again. Any failure
    // of stat other than a missing file is reported by the read, with its text.
    cached_.reset();
    TESSARON_ASSIGN_OR_RETURN(std::optional<R> record, LoadJsonFile<R>(path_, what_));
    fresh = record ? std::move(*record) : R{};
    if (record && identity) cached_ = Cached{*identity, *fresh};
    return &*fresh;
  }

  // The caller holds mu_.
  [[nodiscard]] base::Status saveUnlocked(const R& record) {
    cached_.reset();
    return SaveJsonFile(path_, record);
  }

  std::mutex mu_;
  std::string path_;
  std::string what_;
  std::optional<Cached> cached_;
};

}  // namespace tessaron::storage
