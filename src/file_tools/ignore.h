// The rules of one ignore file (".gitignore", ".ignore", a repository's
// "info/exclude", the user's global excludes), in git's pattern language:
// "#" comments, "!" re-includes, a trailing "/" limits a rule to
// directories, a "/" at the start or in the middle anchors the rule to the
// file's directory (otherwise it matches a name at any depth), "*", "?"
// and classes stay inside one component, and "**" spans directories.
// Trailing blanks are dropped unless escaped with "\".
//
// Of several rules that match, the last one decides. Immutable once built;
// `match` may be called from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_tools/glob.h"

namespace brelm::file_tools {

enum class IgnoreMatch : std::uint8_t { kNone, kIgnore, kWhitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  // Rules from an ignore file's text; lines that do not compile are skipped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return count_ == 0; }
  // `path`: relative to the ignore file's directory; `name`: its last
  // component.
  IgnoreMatch match(std::string_view path, std::string_view name, bool is_dir) const;

 private:
  struct Rule {
    GlobMatcher glob;
    int index;
    bool anchored;  // matched against `path`, else against `name`
    bool dir_only;
  };
  void add(std::string_view line);

  int count_ = 0;
  std::vector<bool> negated_;  // by rule index
  // Plain names ("foo", "foo/"): the highest index for any entry and for
  // directories only.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameMap = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;
  NameMap names_;
  NameMap dir_names_;
  std::vector<Rule> rules_;  // every other rule, in file order
};

}  // namespace brelm::file_tools
