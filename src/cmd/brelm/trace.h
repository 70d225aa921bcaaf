// `brelm trace <session id> [--out FILE]`: the behaviour records of one
// stored session log, rebuilt as the live sidecar would write them (the
// session opened once), with no server and no session started.
//
// The log is the one the file factory would open: the newest
// <id>.jsonl among the project folders of the configured session
// directory. It is read 1 MiB at a time, each line decoded, reduced to
// what the trace reads and dropped, so memory follows the session's shape,
// not the log's size. A line that does not decode (not JSON, a missing
// field, not UTF-8, a torn last line) is skipped with a warning on standard
// error, "warning: <log>:<n> skipped (<reason>)", n counting the non-blank
// lines; lines of kinds this build does not know are kept silently.
//
// The records go to standard output, one JSON line each, as they are made
// (none is kept); with --out they replace the file's content in one write
// (a new file is private) and
// standard error gets "<records> records, <turns> turns -> <file>".
// Nothing else is written: the log is neither locked nor changed, and no
// sidecar is touched.
//
// Errors (the caller prints them as the fatal line): "resolve home: …",
// "load config: …", "not a session id (uuid): <text>: …", "session dir
// not found: <dir> (check --home / config paths)", "no session log for
// <id> under <dir>", "read <log>: …", "write <file>: …".
#pragma once

#include "app/cli.h"
#include "base/error.h"

namespace brelm::cmd {

base::Status run_trace(const app::Cli& cli, const app::TraceArgs& args);

}  // namespace brelm::cmd
