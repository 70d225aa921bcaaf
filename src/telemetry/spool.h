// The telemetry spool as the uploader sees it: the directories whose
// JSON-lines files it ships, the files' read windows, and the lock that
// lets one process at a time upload from a home directory.
//
// Spool files only grow (their writers append whole lines; a reader may
// meet an unfinished last line). The uploader never deletes, truncates or
// moves them; what it has delivered is kept in the upload state
// (state.h), keyed by "<stream name>/<file name>".
//
// list_files() and read_from() block on the file system, and so does
// acquire_lock() (it may create the lock's directory): the uploader runs
// them on the blocking pool. All functions are stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "base/io_error.h"
#include "base/result.h"

namespace brelm::telemetry {

// Which intake stream a spool file feeds.
enum class IntakeStream : std::uint8_t { kEvents = 0, kTelemetry = 1 };

// "events", "telemetry": the prefix of the stream's upload-state keys.
std::string_view stream_name(IntakeStream stream);
// "/internal/v1/events", "/internal/v1/telemetry": appended to the intake's
// endpoint.
std::string_view stream_path(IntakeStream stream);

// One stream's spool: the regular files of `dir` whose names end in
// `suffix` (".behavior.jsonl", ".metrics.jsonl").
struct SpoolSource {
  std::filesystem::path dir;
  std::string_view suffix;  // a static string
  IntakeStream stream = IntakeStream::kEvents;
};

struct SpoolFile {
  std::string key;  // "<stream name>/<file name>"
  std::filesystem::path path;
  IntakeStream stream = IntakeStream::kEvents;
  std::uint64_t size = 0;  // as the listing saw it
};

struct SpoolListing {
  // Every source's files in name (byte) order, the sources in the given
  // order.
  std::vector<SpoolFile> files;
  // The streams whose directory could be read, in the sources' order: only
  // their upload-state entries may be pruned by this listing.
  std::vector<IntakeStream> listed;
};

// Lists the sources' files: regular files only (no directories, symbolic
// links or special files), names that are valid UTF-8 and end in the
// source's suffix (exact bytes). A directory that cannot be opened (missing,
// no permission) contributes nothing and is left out of `listed`; an entry
// that cannot be examined is skipped. Reads each directory once and opens
// no file.
SpoolListing list_files(std::span<const SpoolSource> sources);

// Bytes read from a spool file at most per read.
inline constexpr std::size_t kReadWindow = 4u << 20;

struct SpoolWindow {
  std::string bytes;       // up to the window's size; empty at the end
  std::uint64_t start = 0;  // the file offset of bytes[0]
};

// Reads up to `window` bytes from `offset`. When the file is now shorter
// than `offset` (it was truncated or replaced), it is read from 0 again and
// `start` says so. An empty window at the end of the file is a normal
// result. Fails with the system's error (the file vanished, a read error).
// The window's bytes take over `storage`, so that a reader going through a
// file window by window reuses one buffer instead of a fresh 4 MiB each.
base::Result<SpoolWindow, base::IoError> read_from(const std::filesystem::path& path,
                                                   std::uint64_t offset,
                                                   std::size_t window = kReadWindow,
                                                   std::string storage = {});

// Takes the single-uploader lock: creates the lock file's directory and the
// file when missing (the file holds no data and is never removed), then an
// exclusive advisory lock without waiting. None when another open file
// holds it (in this or another process) or anything fails; the lock is
// held until the returned value goes.
std::optional<base::FileLock> acquire_lock(const std::filesystem::path& lock_path);

}  // namespace brelm::telemetry
