/*
 * Remembers file versions under normalized paths. Each operation builds its key before taking the
 * lock, so path work never holds up other callers; marking then locks exclusively, while lookups
 * share the lock. Spellings of one path meet in one entry because all three operations go through
 * the same key function.
 */
#include "tools/read_ledger.h"

#include <mutex>

#include "base/random.h"
#include "protocol/naming.h"
#include "security/tool_path.h"

namespace brelm::tools {

std::size_t SeededPathHash::operator()(const std::string& s) const {
  // FNV-1a over the seed and the bytes, with a final mix.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  // Bytes are read unsigned: a signed 0xE9 would be sign-extended and flip the upper bits of h
  // too. The multiplication wraps modulo 2^64.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

std::uint64_t SeededPathHash::random_seed() {
  std::uint64_t seed = 0;
  base::fill_random({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
  return seed;
}

ReadLedger::ReadLedger() : entries_(16, SeededPathHash{SeededPathHash::random_seed()}) {}

std::string ReadLedger::key(std::string_view path, const std::optional<std::string>& working_dir) {
  const std::optional<std::string_view> base =
      working_dir ? std::optional<std::string_view>(*working_dir) : std::nullopt;
  auto p = security::tool_path(path, base);
  // A path with a NUL byte names no file: its key matches no clean path.
  if (!p) return std::string(path);
  return protocol::path::normalize_lexical(p->path);
}

void ReadLedger::mark(std::string_view path, const std::optional<std::string>& working_dir,
                      std::optional<FileFingerprint> fingerprint) {
  std::string k = key(path, working_dir);
  std::unique_lock lock(mu_);
  // The latest mark wins, even without a fingerprint: a path seen with one and then marked with
  // nullopt is reported as kUnversioned.
  entries_.insert_or_assign(std::move(k), fingerprint);
}

Observation ReadLedger::observed(std::string_view path,
                                 const std::optional<std::string>& working_dir) const {
  const std::string k = key(path, working_dir);
  std::shared_lock lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return {};
  if (!it->second) return {Observation::Kind::kUnversioned, {}};
  return {Observation::Kind::kSeen, *it->second};
}

bool ReadLedger::is_observed(std::string_view path,
                             const std::optional<std::string>& working_dir) const {
  // True for kUnversioned entries as well, since only the key's presence counts.
  const std::string k = key(path, working_dir);
  std::shared_lock lock(mu_);
  return entries_.contains(k);
}

}  // namespace brelm::tools
