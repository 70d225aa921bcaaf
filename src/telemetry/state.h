// The uploader's memory between runs and between processes: for every
// spool file, how many bytes of it have been delivered (accepted by the
// intake or definitively rejected by it).
//
// The upload state is a map from spool-file key ("events/<file name>",
// "telemetry/<file name>") to byte offset; a missing key means 0. Only the
// uploader that holds the upload lock (spool.h) writes it; other processes
// read it at the start of their own runs.
//
// LocalUploadState keeps it in one JSON file ("upload-state.json"): one
// object, written compactly with its members in ascending byte order of
// the keys, replaced atomically through "<name>.json.tmp" (0600) so that a
// reader never sees half a file. Reading is lenient about layout (any JSON
// white space, a later member overriding an earlier one) and strict about
// content: anything but an object of unsigned 64-bit integers is
// unreadable, and an unreadable state is the empty one, so everything still
// spooled is sent again (at-least-once delivery).
//
// Both operations block on the file system: the uploader runs them on the
// blocking pool. The store keeps no state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace brelm::telemetry {

// File key -> committed byte offset, ordered by the keys' bytes.
using UploadState = std::map<std::string, std::uint64_t>;

class UploadStateStore {
 public:
  virtual ~UploadStateStore() = default;
  // Never fails: what cannot be read is the empty state.
  virtual UploadState load() = 0;
  virtual base::Result<void, base::IoError> save(const UploadState& state) = 0;
};

class LocalUploadState final : public UploadStateStore {
 public:
  // Opens nothing until the first call.
  explicit LocalUploadState(std::filesystem::path path) : path_(std::move(path)) {}

  // A missing or unreadable file is the empty state without a word; a file
  // whose content is not a state is warned about ("telemetry: unreadable
  // upload state, starting over", fields `error` and `path`) and left as
  // it is until the next save replaces it.
  UploadState load() override;
  // Creates the directory when missing (and narrows it to 0700), writes
  // the temporary, syncs it and renames it over the file. On failure the
  // file keeps its previous content.
  base::Result<void, base::IoError> save(const UploadState& state) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's text: {"key":offset,...}, compact, keys in byte order.
std::string write_upload_state(const UploadState& state);
// Reads the file's text; the error is the reader's message.
base::Result<UploadState, std::string> read_upload_state(std::string_view text);

}  // namespace brelm::telemetry
