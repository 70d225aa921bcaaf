// One session-log record as one JSON line, and back.
//
// Line layout, compact, no white space:
//   {"seq":N,"type":"<tag>",<the kind's fields>,"at":S[,"ts_ms":MS][,"ignorable":true]}
// The kind's fields follow its declaration in entry.h: declared order,
// optional fields left out when absent (three are written as null instead:
// first_token `at_ms`, llm_retry `max_retries`, the selection's
// `reasoning_effort`), free JSON values with their object keys in byte
// order. Strings are escaped only where JSON requires it.
//
// Reading accepts more than the writer produces: members in any order,
// "type" anywhere in the line and also as the kind's number (39 and above,
// or a tag this build does not know, read as the `Unknown` tombstone with
// the line's other members dropped), unknown members skipped, enumerations
// also as a one-key object {"always":null} or {"always":{}}, nested records
// also as positional arrays. A kind is read only from the line's own
// object. Errors are one line of text: "missing field `turn`",
// "duplicate field `seq`", "invalid type: null, expected u64", ...; syntax
// errors of the text add " at line L column C".
//
// All functions are pure and may run concurrently on different lines.
#pragma once

#include <string>
#include <string_view>

#include "serde/error.h"
#include "session_log/entry.h"

namespace brelm::session_log {

// Appends the line of `entry`, without a line end, to `out`.
void append_log_entry(std::string& out, const LogEntry& entry);

// The line of `entry` in a fresh buffer. Writing cannot fail for any record
// (text that is not UTF-8 is written lossily).
std::string write_log_entry(const LogEntry& entry);

// Reads one line (without its line end). Whether an `Unknown` record may be
// kept is the caller's decision, by its `ignorable` flag.
serde::Result<LogEntry> read_log_entry(std::string_view line);

}  // namespace brelm::session_log
