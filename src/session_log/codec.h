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

#include <bitset>
#include <cstdint>
#include <optional>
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

// Kinds by their number (bit i: the kind of variant position i).
using KindSet = std::bitset<kKindCount>;

// The envelope of a line in this program's own layout (above), read
// without the kind's fields, which are not even checked as JSON; nothing
// for a line in any other layout, and for one whose envelope numbers a
// JSON reader would refuse (a leading zero, "-0") or that have more than
// 18 digits. Of a message, its role too, from the start of its fields.
struct LineEnvelope {
  uint64_t seq = 0;
  size_t kind = kUnknownKind;  // the kind its tag names
  int64_t at = 0;
  std::optional<int64_t> ts_ms;
  bool ignorable = false;
  std::optional<protocol::Role> message_role;
  std::string_view fields;  // the text of the kind's fields, in the line
};
std::optional<LineEnvelope> read_written_envelope(std::string_view line);

// One line read for a reader that needs little of it (the summary of a
// stored session), at a fraction of a whole read's cost: the envelope
// (seq, at, ts_ms, ignorable) and the kind always, the kind's fields only
// when `kinds` holds it (any other kind comes back default-made), and of a
// message its role always but its blocks only when it is a user's or an
// assistant's, and then only the text ones (every other block stands as an
// empty reasoning block), with its source and rpc_id but none of its other members
// (model, provider, usage and the like, left default-made). A line in this
// program's own layout is taken from its envelope alone where that is all
// that is wanted (its other members are not even checked as JSON), and the
// fields of a kind that is wanted are read in their written form, which
// the record mapper derives from the kinds' declarations (serde/written.h);
// any other line is read through, what is not wanted passed over as
// checked JSON. A line that reads whole reads the same way here, but for
// what was passed over, whose faults go unnoticed. Not for records that are
// kept, folded or written again. `envelope`, when given, is the line's
// read_written_envelope, which is then not read again.
serde::Result<LogEntry> read_log_entry_skimmed(std::string_view line, const KindSet& kinds,
                                               const LineEnvelope* envelope = nullptr);

// Whether a line in this program's own layout has its kind's fields read in
// their written form by read_log_entry_skimmed, rather than read through:
// for the tests that hold every record a summary reads to that fast way.
bool reads_in_written_form(std::string_view line);

}  // namespace brelm::session_log
