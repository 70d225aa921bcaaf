// Rebuilding a session log from its file, and repairing a torn file.
//
// Replay works on bytes, line by line ("\n" ends a line, a "\r" before it
// belongs to the line end, a last line without "\n" is still a line), and
// reads the file in chunks rather than whole. A line that does not read as
// a record, text that is not UTF-8 included (a crash can cut a multi-byte
// character), is skipped with a warning: a torn line never keeps a session
// from opening.
//
// Repair changes nothing but a torn tail. A complete line that does not
// read stays on disk as it is (a later build may read it, and it is
// evidence of what went wrong); replay skips it each time.
//
// All block on the file: async callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "persistence/error.h"
#include "persistence/session_log.h"

namespace brelm::persistence {

struct ReplayReport {
  uint64_t skipped = 0;  // lines that did not read as a record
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

// Calls on_line(line) for each non-empty line of the file at `path`, in
// file order and cut as replay cuts them, without their line ends; the
// file is read in chunks into `buffer`, which a reader of many files keeps
// from one to the next. Nothing is repaired: a torn last line is handed
// out as it is.
base::Result<void, base::IoError> for_each_log_line(
    const std::filesystem::path& path, std::string& buffer,
    const std::function<void(std::string_view)>& on_line);

// Cuts a torn tail off the file in place: the bytes after its last "\n",
// unless they hold one complete JSON value (a record whose "\n" alone was
// lost, which the writer ends before its first line). The cut is synced
// before this returns. Returns the number of bytes cut (0: the file was
// left alone). A process killed during the repair leaves the file either
// whole or cut, never anything beside it.
base::Result<uint64_t, base::IoError> repair_log_file(const std::filesystem::path& path);

// The file name of the log whose repair, killed in an older build, left a
// temporary named `name` beside it (".<log name>.<32 lower-case hex
// digits>.tmp"); none for any other name.
std::optional<std::string_view> repair_leftover_owner(std::string_view name);

}  // namespace brelm::persistence
