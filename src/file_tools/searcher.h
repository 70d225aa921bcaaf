// The line searcher of grep: finds the lines of a file that a regular
// expression matches, one line at a time (a match never spans a line
// break; "^" and "$" are the line's ends).
//
// Reading: 64 KiB buffer fills (the buffer grows for longer lines, up to
// kMaxLineBytes); a fill that brings in a NUL byte ends the file's search
// without searching that fill, so a binary file reports nothing past its
// first NUL's fill. A line longer than kMaxLineBytes is searched in windows
// of that size that overlap by the longest match they are sure to see
// whole (the literal's length, else kWindowOverlap), so a match across a
// window's edge is found; "^", "$" and "\b" keep meaning the line's ends and
// its words there. Such a line is reported at most once, as the window
// that matched: a file of one huge line costs its reading, never memory in
// proportion to it. A file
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
#include <optional>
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

  // Where the first match in `line` starts and ends (byte offsets), if it
  // matches.
  std::optional<std::pair<std::size_t, std::size_t>> find_in_line(std::string_view line) const;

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
// How much of a window of a longer line the next window searches again:
// a match of a regular expression up to this long is found across the
// edge.
inline constexpr std::size_t kWindowOverlap = std::size_t{64} << 10;

// One matching line as the searcher hands it out.
struct LineHit {
  std::uint64_t line_number = 0;  // 1-based
  // The line's bytes, terminator included when it has one; for a line
  // longer than kMaxLineBytes, the window of it that matched.
  std::string_view text;
  bool window = false;           // `text` is a window of a longer line
  std::uint64_t window_from = 0;  // the window's offset in the line
  bool window_ends_line = false;  // the line ends where `text` does
  // Where a match starts in `text`, when the searcher knows it.
  std::optional<std::size_t> match_at;
};

class LineSearcher {
 public:
  using Sink = std::function<void(const LineHit& hit)>;

  LineSearcher();
  // Searches the open file `fd` from its current offset. False on a read
  // error (what the sink got stays).
  bool search(int fd, const GrepPattern& pattern, const Sink& sink);

 private:
  std::size_t fill(int fd, char* dst, std::size_t cap, bool& eof, bool& error);
  void search_block(const GrepPattern& p, std::string_view block, std::uint64_t first_line,
                    const Sink& sink);
  // One window of a line longer than kMaxLineBytes: `text` from the
  // window's start to the end of what is read; `line_ends` when the line
  // ends there (its terminator, if any, left out of `text`).
  void search_window(const GrepPattern& p, std::string_view text, bool line_ends, std::uint64_t line,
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
  std::uint64_t window_from_ = 0;  // the buffer's offset in the long line being read
};

}  // namespace brelm::file_tools
