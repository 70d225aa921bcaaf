// The line searcher of grep: finds the lines of a file that a regular
// expression matches, one line at a time (a match never spans a line
// break; "^" and "$" are the line's ends).
//
// Reading: 64 KiB buffer fills (the buffer grows for longer lines, up to
// kMaxLineBytes); a fill that brings in a NUL byte ends the file's search
// without searching that fill, so a binary file reports nothing past its
// first NUL's fill. A line longer than kMaxLineBytes is searched in windows
// of that size (a match that straddles two windows is not seen), reported
// at most once, cut to the window that matched: a file of one huge line
// costs its reading, never memory in proportion to it. A file
// that starts with a UTF-16 byte-order mark is transcoded to UTF-8 first
// (unpaired surrogates become U+FFFD).
//
// Internally the pattern (or a literal every match must contain) is
// searched across a whole fill and each hit is confirmed on its own line,
// which is much faster than line-by-line matching and gives the same lines.
//
// A GrepPattern is immutable and may be shared (fresh_copy() gives each
// thread its own, which is faster); a LineSearcher (with its
// buffers) is used by one thread at a time and reused for many files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace brelm::file_tools {

class GrepPattern {
 public:
  // Default matcher settings: case-sensitive, Unicode-aware. The error is
  // the matcher's own text.
  static base::Result<GrepPattern, std::string> compile(std::string_view pattern);

  bool matches_line(std::string_view line) const;

  // The same pattern compiled anew, for another thread: threads that share
  // one compiled matcher take turns at its cache.
  GrepPattern fresh_copy() const;

  // The longest run of plain characters that every match of `pattern`
  // contains; empty when none is known (alternatives at the top level,
  // flags that could change case, ...).
  static std::string required_literal(std::string_view pattern);

 private:
  friend class LineSearcher;
  std::string source_;
  std::shared_ptr<const re2::RE2> line_re_;
  std::shared_ptr<const re2::RE2> block_re_;  // null: search line by line
  std::string literal_;                        // set for a plain literal without "\n"
  bool is_literal_ = false;
  // A literal every match contains (empty: none known): lines holding it
  // are the only ones the regular expression is tried on.
  std::string required_;
};

// The longest line searched and reported whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

class LineSearcher {
 public:
  // Called with the 1-based line number and the line's bytes, terminator
  // included when it has one; `cut` when the line is longer than
  // kMaxLineBytes and `line` is the part of it that matched.
  using Sink = std::function<void(std::uint64_t line_number, std::string_view line, bool cut)>;

  LineSearcher();
  // Searches the open file `fd` from its current offset. False on a read
  // error (what the sink got stays).
  bool search(int fd, const GrepPattern& pattern, const Sink& sink);

 private:
  std::size_t fill(int fd, char* dst, std::size_t cap, bool& eof, bool& error);
  void search_block(const GrepPattern& p, std::string_view block, std::uint64_t first_line,
                    const Sink& sink);
  // One window of a line longer than kMaxLineBytes.
  void search_window(const GrepPattern& p, std::string_view window, std::uint64_t line,
                     const Sink& sink);

  std::vector<char> buf_;
  // UTF-16 transcoding state of the current file.
  enum class Mode { kRaw, kUtf16Le, kUtf16Be } mode_ = Mode::kRaw;
  std::vector<char> raw_;
  std::size_t raw_pos_ = 0, raw_len_ = 0;
  bool raw_eof_ = false;
  char32_t high_surrogate_ = 0;
  std::string pending_;  // transcoded bytes not yet handed out
  bool long_reported_ = false;  // the long line being read was reported
};

}  // namespace brelm::file_tools
