// The errors of session logs: LogError for every store and factory
// operation, PersistenceError for the file side's own steps (the writer's
// flush answers and the shutdown barrier).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io_error.h"

namespace brelm::persistence {

struct LogError : base::Error {
  enum class Kind : uint8_t { kSerde, kIo, kNotFound, kBusy, kStaleTurn, kUnknownEntryType };
  Kind kind = Kind::kIo;
  int code = 0;              // errno of kIo; 0 otherwise
  uint64_t entry_turn = 0;   // kStaleTurn
  uint64_t current_turn = 0;  // kStaleTurn
  uint32_t holder_pid = 0;    // kBusy: the holding process, 0 when unknown

  LogError() = default;

  // "serde error: {cause}"
  static LogError serde(const base::Error& cause);
  // "io error: {cause}"
  static LogError io(const base::IoError& cause);
  // "session log not found"
  static LogError not_found();
  // "session log is held by another process", then " (pid N)" when the
  // holder is known
  static LogError busy(uint32_t holder_pid = 0);
  // "stale-turn append rejected: entry turn {entry} < current turn {current}"
  static LogError stale_turn(uint64_t entry, uint64_t current);
  // "unknown log entry type without `ignorable` marker (log written by a newer build?)"
  static LogError unknown_entry_type();
};

struct PersistenceError : base::Error {
  enum class Kind : uint8_t { kIo, kLog, kCorrupted };
  Kind kind = Kind::kIo;

  PersistenceError() = default;
  // "io error: {cause}"
  static PersistenceError io(const base::IoError& cause);
  // "log error: {cause}"
  static PersistenceError log(const LogError& cause);
  // "corrupted log: {what}"
  static PersistenceError corrupted(std::string_view what);
};

}  // namespace brelm::persistence
