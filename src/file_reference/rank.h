// Ranking of file-reference candidates against what the user typed after
// "@": a score per candidate (exact name, name prefix, name substring,
// path substring, or the query's characters in order with few bytes
// between them), directories a little ahead of files, then the best few.
//
// Scores (query and path compared lower-cased; b is the path's last
// component, p the whole path):
//   b == query 1000; b starts with it 900; b contains it 700; p contains
//   it 500; its characters found in p in order: 300 + max(0, 100 - gap),
//   gap being the bytes skipped between matches; not found: dropped.
//   A directory adds 25. An empty query scores everything 0, no bonus.
// Order: score (higher first), directories first, then (non-empty query
// only) shorter paths first, then path bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/web_api.h"

namespace brelm::file_reference {

using protocol::FileReferenceCandidate;
using protocol::FileReferenceKind;

// Full Unicode lower-casing, with a quick path for ASCII text.
std::string lower_for_match(std::string_view text);

// The best `limit` candidates for `query` (already lower-cased by the
// caller), best first, copies of the inputs with `score` set.
std::vector<FileReferenceCandidate> rank_candidates(const std::vector<FileReferenceCandidate>& candidates,
                                                    std::string_view query, std::size_t limit);

// One candidate as the ranking reads it: its path as given and lower-cased.
struct RankInput {
  std::string_view path;
  std::string_view lower;
  FileReferenceKind kind = FileReferenceKind::kFile;
  const std::optional<std::string>* name = nullptr;  // copied to the result
};

// rank_candidates over inputs whose lower-cased paths the caller holds.
std::vector<FileReferenceCandidate> rank_inputs(const std::vector<RankInput>& inputs,
                                                std::string_view query, std::size_t limit);

}  // namespace brelm::file_reference
