// GlobMatcher: whole-text matching of a glob pattern, in two dialects.
//
// kPaths (the glob tool and grep's include filter): "*" and "?" also match
// "/"; "**" as a whole component matches any number of directories
// ("**/x", "a/**/b", "a/**"); "{a,b}" gives alternatives (nesting allowed);
// "[...]" a class ("[!...]" or "[^...]" negated, "a-z" ranges, a "]"
// right after the opening is literal); "\" escapes the next character.
// kGitignore (ignore files): the same, except that "*", "?" and classes
// never match "/", and braces are plain characters.
//
// Case-sensitive. Text that is not UTF-8 is matched as its lossy form.
// An unclosed class or brace group, or a trailing "\", does not compile.
// Immutable after compile: `matches` may be called from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace brelm::file_tools {

class GlobMatcher {
 public:
  enum class Syntax { kPaths, kGitignore };

  static base::Result<GlobMatcher, std::string> compile(std::string_view pattern, Syntax syntax);

  bool matches(std::string_view text) const;
  // True when a match depends only on the text's end (a literal or a
  // "*literal" pattern): a text matches iff any longer text ending with it
  // does, which spares the glob walk a second test of the full path.
  bool suffix_only() const { return kind_ == Kind::kSuffix; }

 private:
  enum class Kind { kLiteral, kSuffix, kRegex };
  Kind kind_ = Kind::kRegex;
  std::string literal_;
  bool separator_stops_star_ = false;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace brelm::file_tools
