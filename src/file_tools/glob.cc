/*
 * Compiles a glob into a matcher and tests text against it, in a gitignore dialect or a general
 * one with brace groups. compile() first runs translate(), which reports malformed globs and
 * yields a regular expression; simple patterns then drop that expression for a plain string
 * comparison, and the rest go to RE2. matches() follows the form that compile() chose. The two
 * forms must accept the same texts, so a change to the translation has to be mirrored in the
 * fast-form tests.
 */
#include "file_tools/glob.h"

#include <re2/re2.h>

#include <cstdio>

#include "base/utf8.h"

namespace brelm::file_tools {
namespace {

// Tells whether `c` keeps a pattern out of the fast forms. Braces and commas count only in the
// dialect that has groups; a lone "]" is absent because translate() takes it literally outside a
// class.
bool is_special(char c, bool braces) {
  switch (c) {
    case '*':
    case '?':
    case '[':
    case '\\':
      return true;
    case '{':
    case '}':
    case ',':
      return braces;
    default:
      return false;
  }
}

// Bytes from 0x80 up pass unchanged so that multi-byte UTF-8 characters stay intact. Other
// punctuation is hex-escaped, so "." becomes \x2e and cannot act as an operator.
void append_literal(std::string& re, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      c == '_' || c == '/') {
    re.push_back(c);
    return;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", u);
  re += buf;
}

// The regular expression of a glob, or why there is none.
base::Result<std::string, std::string> translate(std::string_view g, bool gitignore) {
  const bool braces = !gitignore;
  // What "?" and each step of "*" may consume: in the gitignore dialect anything but "/",
  // otherwise any character, with the s flag letting "." take a newline as well.
  const std::string any = gitignore ? "[^/]" : "(?s:.)";
  std::string re;
  int depth = 0;
  const std::size_t n = g.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = g[i];
    switch (c) {
      case '\\':
        if (i + 1 >= n) return base::Fail(std::string("dangling '\\'"));
        append_literal(re, g[++i]);
        break;
      case '?':
        re += any;
        break;
      case '*': {
        std::size_t j = i;
        while (j < n && g[j] == '*') ++j;
        const bool whole = j - i >= 2 && (i == 0 || g[i - 1] == '/') && (j == n || g[j] == '/');
        if (whole) {
          if (j == n) {
            re += "(?s:.*)";
          } else {
            re += "(?s:.*/)?";
            ++j;  // the "/" is part of the optional group
          }
        } else {
          re += any + "*";
        }
        // The loop's own ++i then lands on the first character not yet consumed.
        i = j - 1;
        break;
      }
      case '[': {
        std::size_t j = i + 1;
        bool negated = false;
        if (j < n && (g[j] == '!' || g[j] == '^')) {
          negated = true;
          ++j;
        }
        std::string cls;
        bool first = true;
        bool closed = false;
        for (; j < n; ++j) {
          char d = g[j];
          // A "]" in first position is a member, not the end, so "[]a]" holds "]" and "a".
          if (d == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          if (d == '\\' && j + 1 < n) d = g[++j];
          // Left unescaped to form a range, as in "[a-c]". A "-" that comes first or last is
          // escaped below as an ordinary member.
          if (d == '-' && !cls.empty() && j + 1 < n && g[j + 1] != ']') {
            cls += '-';
            continue;
          }
          const auto u = static_cast<unsigned char>(d);
          if (u >= 0x80) {
            // A whole UTF-8 character stays one class member.
            const std::size_t len = base::utf8_decode_at(g, j).length;
            cls.append(g.substr(j, len));
            j += len - 1;
          } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            cls += buf;
          }
        }
        if (!closed) return base::Fail(std::string("unclosed character class"));
        re += negated ? "[^" : "[";
        // Keeps a negated class from matching a separator: "[!a]" becomes [^/\x61].
        if (negated && gitignore) re += '/';
        re += cls;
        re += ']';
        i = j;
        break;
      }
      case '{':
        if (!braces) {
          append_literal(re, c);
        } else {
          ++depth;
          re += "(?:";
        }
        break;
      case '}':
        // A "}" with no open group is literal, as is a "," outside one. Inside, "{a,b}" becomes
        // (?:a|b), and `depth` allows groups to nest.
        if (braces && depth > 0) {
          --depth;
          re += ')';
        } else {
          append_literal(re, c);
        }
        break;
      case ',':
        if (braces && depth > 0) {
          re += '|';
        } else {
          append_literal(re, c);
        }
        break;
      default:
        append_literal(re, c);
    }
  }
  if (depth > 0) return base::Fail(std::string("unclosed alternate group"));
  return re;
}

}  // namespace

base::Result<GlobMatcher, std::string> GlobMatcher::compile(std::string_view pattern, Syntax syntax) {
  const bool gitignore = syntax == Syntax::kGitignore;
  auto re = translate(pattern, gitignore);
  if (!re) return base::Fail(std::move(re.error()));

  GlobMatcher m;
  m.separator_stops_star_ = gitignore;
  // Fast forms: a literal, or stars (and "**/" prefixes) before a literal.
  std::string_view rest = pattern;
  bool star = false;
  for (;;) {
    if (rest.starts_with("**/")) {
      rest.remove_prefix(3);
      star = true;
    } else if (rest.starts_with('*')) {
      rest.remove_prefix(1);
      star = true;
    } else {
      break;
    }
  }
  bool plain = true;
  // Any special character left after the leading stars, including an escape, sends the pattern to
  // the regular expression.
  for (char c : rest) plain = plain && !is_special(c, !gitignore);
  // "**/x" in the gitignore dialect means "x" at any depth, not "*x".
  const bool prefix_ok = !gitignore || pattern.find("**") == std::string_view::npos;
  // After a bare "**/" the literal must start a component: leave that to
  // the regular expression.
  const bool after_star = rest.data() > pattern.data() && rest.data()[-1] == '*';
  if (plain && prefix_ok && (!star || after_star)) {
    m.literal_ = std::string(rest);
    m.kind_ = star ? Kind::kSuffix : Kind::kLiteral;
    return m;
  }

  RE2::Options options;
  // A bad pattern, such as one with a reversed range, reaches the caller as an error, so RE2 need
  // not log it too.
  options.set_log_errors(false);
  auto compiled = std::make_shared<RE2>(*re, options);
  if (!compiled->ok()) return base::Fail(compiled->error());
  m.re_ = std::move(compiled);
  return m;
}

bool GlobMatcher::matches(std::string_view text) const {
  switch (kind_) {
    case Kind::kLiteral:
      return text == literal_;
    case Kind::kSuffix:
      if (!text.ends_with(literal_)) return false;
      // Here the star may not cross a directory: for "*.cc" the text "a/b.cc" leaves "a/b" before
      // the suffix and is refused.
      if (separator_stops_star_) {
        return text.substr(0, text.size() - literal_.size()).find('/') == std::string_view::npos;
      }
      return true;
    case Kind::kRegex:
      break;
  }
  // RE2 reads text as UTF-8 by default, so invalid bytes are replaced first. The literal and
  // suffix forms compare raw bytes and skip this step.
  if (!base::is_valid_utf8(text)) {
    const std::string lossy = base::utf8_lossy(text);
    return RE2::FullMatch(lossy, *re_);
  }
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace brelm::file_tools
