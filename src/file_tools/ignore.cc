/*
 * Turns ignore-file text into numbered rules and finds the last one that matches an entry. Plain
 * unanchored names go to hash maps, other rules to a list of compiled globs; both share one
 * numbering, so match can compare hits from either by index.
 */
#include "file_tools/ignore.h"

#include <algorithm>

namespace brelm::file_tools {
namespace {

bool has_glob_chars(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rules.add(line);
  }
  return rules;
}

void IgnoreRules::add(std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  // Trailing blanks go, unless the last one is escaped.
  std::string text(line);
  while (!text.empty() && text.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    text.pop_back();
  }
  if (text.empty()) return;
  bool negated = false;
  if (text.front() == '!') {
    negated = true;
    text.erase(0, 1);
  }
  bool dir_only = false;
  if (!text.empty() && text.back() == '/') {
    dir_only = true;
    text.pop_back();
  }
  if (text.empty()) return;
  // Tested before the leading slash is removed, so "/foo" stays anchored though its text becomes
  // "foo".
  const bool anchored = text.find('/') != std::string::npos;
  if (text.front() == '/') text.erase(0, 1);
  if (text.empty()) return;

  const int index = count_;
  if (!anchored && !has_glob_chars(text)) {
    // A repeated name overwrites the older index, which keeps the highest.
    auto& slot = (dir_only ? dir_names_ : names_)[text];
    slot = index;
  } else {
    auto glob = GlobMatcher::compile(text, GlobMatcher::Syntax::kGitignore);
    // A skipped line takes no index, so negated_ stays aligned with count_.
    if (!glob) return;
    rules_.push_back(Rule{std::move(*glob), index, anchored, dir_only});
  }
  negated_.push_back(negated);
  ++count_;
}

IgnoreMatch IgnoreRules::match(std::string_view path, std::string_view name, bool is_dir) const {
  if (count_ == 0) return IgnoreMatch::kNone;
  int best = -1;
  if (!names_.empty()) {
    if (auto it = names_.find(name); it != names_.end()) best = it->second;
  }
  if (is_dir && !dir_names_.empty()) {
    if (auto it = dir_names_.find(name); it != dir_names_.end()) {
      best = std::max(best, it->second);
    }
  }
  // Indexes fall along this backward walk, so it ends once no remaining glob can beat the name
  // hit.
  for (auto it = rules_.rbegin(); it != rules_.rend() && it->index > best; ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->anchored ? path : name)) {
      best = it->index;
      break;
    }
  }
  if (best < 0) return IgnoreMatch::kNone;
  return negated_[static_cast<std::size_t>(best)] ? IgnoreMatch::kWhitelist : IgnoreMatch::kIgnore;
}

}  // namespace brelm::file_tools
