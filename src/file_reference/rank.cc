/*
 * Scores candidates against a query, drops those that do not match and returns copies of the best
 * few in a fixed order. rank_candidates lower-cases the paths itself and passes views to
 * rank_inputs, which a caller with stored lower-cased paths can use directly. There the query is
 * split into characters once, match_score rates the inputs, and a partial sort of positions picks
 * the winners. Nothing is kept between calls, but the strings behind the views have to live until
 * the call returns.
 */
#include "file_reference/rank.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace brelm::file_reference {

namespace {

// Smaller than the distance between two tiers, so it cannot lift a directory into the next one: a
// name containing the query reaches 725, still below a file's 900 for a prefix.
constexpr double kDirectoryBonus = 25;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// 0xC3 >> 5 is 0x6, so two bytes. A byte that starts no character counts as 1, which keeps the
// loop in characters() moving forward.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The query's characters, each as its UTF-8 bytes.
std::vector<std::string_view> characters(std::string_view query) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < query.size();) {
    // The minimum keeps a last character with missing bytes inside the query.
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(query[i])), query.size() - i);
    out.push_back(query.substr(i, n));
    i += n;
  }
  return out;
}

// The match score of a non-empty query, or a negative value when the
// candidate does not match.
double match_score(std::string_view lower, std::string_view query,
                   const std::vector<std::string_view>& chars) {
  const size_t slash = lower.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? lower : lower.substr(slash + 1);
  if (name == query) return 1000;
  if (name.starts_with(query)) return 900;
  if (name.find(query) != std::string_view::npos) return 700;
  if (lower.find(query) != std::string_view::npos) return 500;
  // Taking the earliest place for each character gives the smallest possible gap. Bytes ahead of
  // the first match count too: "mr" in "src/main.rs" skips 4 before m and 4 before r, which gives
  // 392.
  size_t pos = 0;
  uint64_t gap = 0;
  for (std::string_view c : chars) {
    const size_t at = lower.find(c, pos);
    if (at == std::string_view::npos) return -1;
    gap += at - pos;
    pos = at + c.size();
  }
  return 300 + std::max(0.0, 100.0 - static_cast<double>(gap));
}

struct Scored {
  size_t index;
  double score;
};

}  // namespace

std::string lower_for_match(std::string_view text) {
  if (!is_ascii(text)) return base::to_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<FileReferenceCandidate> rank_inputs(const std::vector<RankInput>& inputs,
                                                std::string_view query, std::size_t limit) {
  const std::vector<std::string_view> chars = characters(query);
  std::vector<Scored> scored;
  scored.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // match_score must not see an empty query, since any name starts with it and would get 900.
    if (query.empty()) {
      scored.push_back({i, 0});
      continue;
    }
    const double match = match_score(inputs[i].lower, query, chars);
    if (match < 0) continue;
    const double bonus = inputs[i].kind == FileReferenceKind::kDirectory ? kDirectoryBonus : 0;
    scored.push_back({i, bonus + match});
  }
  // The keys end in the input position, so the order is total and a
  // partial sort gives what a stable sort of the whole list would.
  const bool by_length = !query.empty();
  auto better = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    const RankInput& x = inputs[a.index];
    const RankInput& y = inputs[b.index];
    if (x.kind != y.kind) return x.kind == FileReferenceKind::kDirectory;
    if (by_length && x.path.size() != y.path.size()) return x.path.size() < y.path.size();
    if (x.path != y.path) return x.path < y.path;
    return a.index < b.index;
  };
  // partial_sort needs its middle inside the range, so a limit above the number of matches is
  // lowered first.
  const size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    better);
  std::vector<FileReferenceCandidate> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const RankInput& in = inputs[scored[i].index];
    out.push_back(FileReferenceCandidate{std::string(in.path), in.kind,
                                         in.name ? *in.name : std::nullopt, scored[i].score});
  }
  return out;
}

std::vector<FileReferenceCandidate> rank_candidates(const std::vector<FileReferenceCandidate>& candidates,
                                                    std::string_view query, std::size_t limit) {
  std::vector<std::string> lowered;
  lowered.reserve(candidates.size());
  std::vector<RankInput> inputs;
  inputs.reserve(candidates.size());
  // All lower-cased strings are in place before the views are taken below; a vector that grew
  // afterwards could move them and leave the views dangling.
  for (const FileReferenceCandidate& c : candidates) lowered.push_back(lower_for_match(c.path));
  for (size_t i = 0; i < candidates.size(); ++i) {
    inputs.push_back(
        RankInput{candidates[i].path, lowered[i], candidates[i].kind, &candidates[i].name});
  }
  return rank_inputs(inputs, query, limit);
}

}  // namespace brelm::file_reference
