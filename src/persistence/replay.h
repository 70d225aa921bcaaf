// Rebuilding a session log from its file, and repairing a torn file.
//
// Both work on bytes, line by line ("\n" ends a line, a "\r" before it
// belongs to the line end, a last line without "\n" is still a line), and
// read the file in chunks rather than whole. A line that does not read as
// a record, text that is not UTF-8 included (a crash can cut a multi-byte
// character), is skipped with a warning: a torn line never keeps a session
// from opening.
//
// Both block on the file: async callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "persistence/error.h"
#include "persistence/session_log.h"

namespace brelm::persistence {

struct ReplayReport {
  uint64_t skipped = 0;  // lines that did not read as a record
  // Lines that are not even one JSON value: what a repair removes.
  uint64_t invalid_json = 0;
};

// How replay spreads the reading of a large file: one thread (the caller's
// included) per `bytes_per_thread`, at most `max_threads`. Each reads its
// own stretch of the file; the records are folded in file order
// afterwards, so the outcome is the same whatever the split.
struct ReplayOptions {
  unsigned max_threads = 4;
  uint64_t bytes_per_thread = 8ull << 20;
};

// Reads the file at `path` into `inner`, which must be fresh: records in
// file order, the derived state and memory counters rebuilt, recorded
// prunes applied again. A record of a kind this build does not know is
// kept as a tombstone when it is marked ignorable, and otherwise fails the
// replay with UnknownEntryType; a file that cannot be read fails with Io.
LogResult<ReplayReport> replay_from_disk(SessionLogInner& inner,
                                         const std::filesystem::path& path,
                                         const ReplayOptions& options = {});

// Rewrites the file without the lines that are not one JSON value, ending
// it with "\n" (atomically, through a private temporary). A file whose
// lines all pass is left untouched.
base::Result<void, base::IoError> repair_log_file(const std::filesystem::path& path);

}  // namespace brelm::persistence
