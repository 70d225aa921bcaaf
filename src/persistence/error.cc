/*
 * Builds the error values of session logs, one static function per kind, which picks the kind and
 * writes the message. The local make() overloads fill the common fields, and busy() and
 * stale_turn() then add the numbers callers may need. A cause is kept as text only, apart from the
 * code of an I/O error in a LogError.
 */
#include "persistence/error.h"

#include <string>

namespace brelm::persistence {

namespace {

// Overloaded on the Kind type, so a call inside either struct finds its own version.
LogError make(LogError::Kind kind, std::string message, int code = 0) {
  LogError e;
  e.kind = kind;
  e.message = std::move(message);
  e.code = code;
  return e;
}

PersistenceError make(PersistenceError::Kind kind, std::string message) {
  PersistenceError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

LogError LogError::serde(const base::Error& cause) {
  return make(Kind::kSerde, "serde error: " + cause.message);
}
LogError LogError::io(const base::IoError& cause) {
  return make(Kind::kIo, "io error: " + cause.message, cause.code);
}
LogError LogError::not_found() { return make(Kind::kNotFound, "session log not found"); }
LogError LogError::busy(uint32_t holder_pid) {
  std::string message = "session log is held by another process";
  // A holder of 4242 adds " (pid 4242)"; 0 adds nothing.
  if (holder_pid != 0) message += " (pid " + std::to_string(holder_pid) + ")";
  LogError e = make(Kind::kBusy, std::move(message));
  e.holder_pid = holder_pid;
  return e;
}
LogError LogError::stale_turn(uint64_t entry, uint64_t current) {
  LogError e = make(Kind::kStaleTurn, "stale-turn append rejected: entry turn " +
                                          std::to_string(entry) + " < current turn " +
                                          std::to_string(current));
  e.entry_turn = entry;
  e.current_turn = current;
  return e;
}
LogError LogError::unknown_entry_type() {
  return make(Kind::kUnknownEntryType,
              "unknown log entry type without `ignorable` marker (log written by a newer build?)");
}

// The cause's code is not carried over, as this struct has no field for it.
PersistenceError PersistenceError::io(const base::IoError& cause) {
  return make(Kind::kIo, "io error: " + cause.message);
}
// Prefixes stack: a not-found LogError becomes "log error: session log not found".
PersistenceError PersistenceError::log(const LogError& cause) {
  return make(Kind::kLog, "log error: " + cause.message);
}
PersistenceError PersistenceError::corrupted(std::string_view what) {
  return make(Kind::kCorrupted, "corrupted log: " + std::string(what));
}

}  // namespace brelm::persistence
