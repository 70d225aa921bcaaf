// ReadLedger: the read-before-write ledger of one session. It records every
// file the session has read or changed, with the fingerprint of the version
// it saw, so that a write or an edit of a file the session has not read, or
// that changed since, can be refused.
//
// Keys are the paths the tools act on (security::tool_path: trimmed, made
// absolute against the call's working directory; a relative path without
// one stays relative), cleaned lexically: "." dropped, ".." cancelling the
// component before it, doubled and trailing separators ignored; symbolic
// links are not resolved.
//
// Entries are only added or replaced, never removed. One ledger per session
// lives as long as the session; the session's calls share it through their
// context.
// Thread-safety: every member may be called concurrently; the map sits
// behind a reader-writer lock held only for the map operation.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/fs_backend.h"

namespace brelm::tools {

// What the ledger knows of a path.
struct Observation {
  enum class Kind : std::uint8_t {
    kUnseen,       // not in the ledger
    kUnversioned,  // in the ledger without a fingerprint
    kSeen,         // in the ledger with `fingerprint`
  };
  Kind kind = Kind::kUnseen;
  FileFingerprint fingerprint;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// A string hash seeded per table, so that the bucket of a path chosen from
// outside cannot be predicted.
struct SeededPathHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const std::string& s) const;
  static std::uint64_t random_seed();
};

class ReadLedger {
 public:
  ReadLedger();

  // Records (or replaces) the version of `path` the session saw; none when
  // its fingerprint could not be taken.
  void mark(std::string_view path, const std::optional<std::string>& working_dir,
            std::optional<FileFingerprint> fingerprint);
  Observation observed(std::string_view path, const std::optional<std::string>& working_dir) const;
  bool is_observed(std::string_view path, const std::optional<std::string>& working_dir) const;

  // The key of `path` (see above).
  static std::string key(std::string_view path, const std::optional<std::string>& working_dir);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::optional<FileFingerprint>, SeededPathHash> entries_;
};

}  // namespace brelm::tools
