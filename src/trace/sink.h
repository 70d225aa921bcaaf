// The behaviour sidecar files: one JSON-lines file per session,
// <dir>/<session id>.behavior.jsonl, holding the session's behaviour records
// (behavior_records.h) one line each.
//
// SidecarSink is what the sidecar task writes through; LocalJsonlAppendSink
// keeps the files in one directory. The sink is the only writer of these
// files and keeps no state between calls: every call opens the file, does
// its work and closes it again.
//
// A file grows by whole batches only:
//   - `open` makes the directory (0700) and the file (0600) when missing,
//     cuts an unterminated last line off (a write cut short), starts a file
//     over when its first record is not of this schema (with a warning), and
//     answers the record ids the file holds;
//   - `append` never creates the file ("not found", ENOENT, once it was
//     removed) and puts a batch wholly at its end or, when a write fails
//     part-way, cuts the file back to its former length;
//   - `remove` deletes it; a missing file is no error.
// Paths are opened without following a symbolic link and must name regular
// files: a link planted where a sidecar goes is refused, not written through.
//
// Thread-safe: calls for different sessions touch different files; the
// caller orders the calls of one session.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "base/io_error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "trace/behavior_records.h"

namespace brelm::trace {

// The ids of the records a sidecar holds, each once.
using RecordIds = std::unordered_set<std::string>;

class SidecarSink {
 public:
  virtual ~SidecarSink() = default;
  virtual base::Result<RecordIds, base::IoError> open(const base::Uuid& session) = 0;
  // The lines of `records`, in order, at the end of the sidecar.
  virtual base::Result<void, base::IoError> append(const base::Uuid& session,
                                                   const BehaviorRecords& records) = 0;
  virtual base::Result<void, base::IoError> remove(const base::Uuid& session) = 0;
};

// The file name of a session's sidecar: "<lowercase hyphenated id>.behavior.jsonl".
std::string sidecar_file_name(const base::Uuid& session);

class LocalJsonlAppendSink final : public SidecarSink {
 public:
  explicit LocalJsonlAppendSink(std::filesystem::path dir) : dir_(std::move(dir)) {}

  base::Result<RecordIds, base::IoError> open(const base::Uuid& session) override;
  base::Result<void, base::IoError> append(const base::Uuid& session,
                                           const BehaviorRecords& records) override;
  base::Result<void, base::IoError> remove(const base::Uuid& session) override;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path_of(const base::Uuid& session) const {
    return dir_ / sidecar_file_name(session);
  }

 private:
  const std::filesystem::path dir_;
};

}  // namespace brelm::trace
