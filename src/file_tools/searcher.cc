/*
 * Compiles grep patterns and reports the lines of an open file that match, in order, through a
 * sink. A pattern carries the quickest search it allows, from a byte search to a regex run on each
 * line. The search loop fills a buffer with raw bytes or with UTF-8 decoded from UTF-16, searches
 * the whole lines in it and carries the unfinished one over to the next fill. A line too long for
 * the buffer is searched in overlapping windows and reported at most once. One searcher can take
 * file after file, but not two at a time, as its buffers and decoding state are fields.
 */
#include "file_tools/searcher.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "file_tools/fs_paths.h"

namespace brelm::file_tools {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kDecodeBufferSize = 8 * 1024;

// Number of "\n" bytes in [p, p + n), eight bytes at a time.
std::uint64_t count_newlines(const char* p, std::size_t n) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy because `p` + i need not be aligned. The byte order does not matter, since the bytes
    // are only counted.
    std::memcpy(&w, p + i, 8);
    // A newline becomes a zero byte. Below, 0x00 gives 0x7f and, inverted, 0x80, while 0x01
    // carries into its own high bit and gives 0. No sum passes 0xfe, so nothing spills into the
    // next byte.
    const std::uint64_t x = w ^ (kOnes * '\n');
    // High bit set exactly in the bytes of x that are zero.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::uint64_t>(__builtin_popcountll(zero));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

bool is_plain_literal(std::string_view p) {
  // A literal hit is reported without asking the regex, so a character with a meaning to RE2 must
  // rule it out. The newline is in the list because a byte search could otherwise match across two
  // lines.
  return p.find_first_of(".+*?()|[]{}^$\\\n") == std::string_view::npos;
}

// Whether the pattern uses the text anchors \A or \z, which mean the line's
// ends only when each line is searched on its own.
bool uses_text_anchors(std::string_view p) {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] == 'A' || p[i + 1] == 'z') return true;
    // Steps over the escaped character, so that in `\\A`, a backslash and a plain A, the second
    // backslash does not start an anchor.
    ++i;
  }
  return false;
}

}  // namespace

base::Result<GrepPattern, std::string> GrepPattern::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  // Without the multi-line flag "^" and "$" mean the ends of the text given, so this regex must be
  // handed one line without its newline.
  auto line = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!line->ok()) return base::Fail(line->error());
  GrepPattern p;
  p.source_ = std::string(pattern);
  p.line_re_ = std::move(line);
  if (is_plain_literal(pattern) && !pattern.empty()) {
    p.is_literal_ = true;
    p.literal_ = std::string(pattern);
  } else if (std::string req = required_literal(pattern); req.size() >= 3) {
    p.required_ = std::move(req);
  } else if (!uses_text_anchors(pattern)) {
    // With (?m) the anchors work at each line inside a block, so one call can pass over many
    // lines. `\A` and `\z` would still mean the block's ends, which is why such patterns are
    // searched line by line.
    auto block = std::make_shared<RE2>("(?m)" + std::string(pattern), options);
    // If this form does not compile, block_re_ stays null and search_block tests each line
    // instead.
    if (block->ok()) p.block_re_ = std::move(block);
  }
  return p;
}

std::string GrepPattern::required_literal(std::string_view p) {
  // Flags such as (?i) change what plain letters match, so no literal is taken from such a
  // pattern.
  if (p.find("(?") != std::string_view::npos) return {};
  std::string best, cur;
  auto end_run = [&] {
    // The earlier of two equal runs stays: `foo\.bar` gives "foo".
    if (cur.size() > best.size()) best = cur;
    cur.clear();
  };
  auto skip_to = [&](std::size_t& i, char close) {
    while (i < p.size() && p[i] != close) ++i;
  };
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    switch (c) {
      case '\\':
        end_run();
        if (i + 1 < p.size()) {
          const char e = p[++i];
          // \p{..}, \x{..} and friends span more than one character.
          if ((e == 'p' || e == 'P' || e == 'x') && i + 1 < p.size() && p[i + 1] == '{') skip_to(i, '}');
          else if (e == 'x') i += 2;
          else if (e == 'p' || e == 'P') i += 1;
        }
        break;
      case '[':
        end_run();
        ++i;
        if (i < p.size() && p[i] == '^') ++i;
        // A "]" right after "[" or "[^" is a member of the class, not its end.
        if (i < p.size() && p[i] == ']') ++i;
        for (; i < p.size() && p[i] != ']'; ++i) {
          if (p[i] == '\\') ++i;
          else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            // Passes the "]" of a named class such as [[:alpha:]], which would otherwise be taken
            // for the end of the outer one.
            i += 2;
            skip_to(i, ']');
          }
        }
        break;
      case '(':
        ++depth;
        end_run();
        break;
      case ')':
        --depth;
        end_run();
        break;
      case '|':
        // Either side of a top-level "|" may match alone, so no single run can stand for the
        // pattern.
        if (depth == 0) return {};
        end_run();
        break;
      case '*':
      case '?':
      case '+':
      case '{':
        // The character before a quantifier may be absent or repeated.
        if (!cur.empty()) cur.pop_back();
        end_run();
        if (c == '{') skip_to(i, '}');
        break;
      case '.':
      case '^':
      case '$':
        end_run();
        break;
      default:
        // Text inside a group is left out, since the group may be optional or hold alternatives.
        if (depth == 0) cur.push_back(c);
    }
  }
  end_run();
  return best;
}

GrepPattern GrepPattern::fresh_copy() const {
  // Compiling anew gives the copy its own RE2 objects; a plain copy shares them, and threads using
  // one RE2 compete for its cached state. Sharing is still correct, so it serves as the fallback.
  auto copy = compile(source_);
  return copy ? std::move(*copy) : *this;
}

bool GrepPattern::matches_line(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_re_);
}

std::optional<std::pair<std::size_t, std::size_t>> GrepPattern::find_in_line(std::string_view line) const {
  re2::StringPiece m;
  if (!line_re_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(m.data() - line.data());
  return std::pair{at, at + m.size()};
}

LineSearcher::LineSearcher() : buf_(kBufferSize), raw_(kDecodeBufferSize) {}

std::size_t LineSearcher::fill(int fd, char* dst, std::size_t cap, bool& eof, bool& error) {
  std::size_t got = 0;
  if (mode_ == Mode::kRaw) {
    // The bytes read while looking for the byte-order mark go out first, or the file would lose
    // its beginning.
    const std::size_t from_raw = std::min(cap, raw_len_ - raw_pos_);
    std::memcpy(dst, raw_.data() + raw_pos_, from_raw);
    raw_pos_ += from_raw;
    got = from_raw;
    while (got < cap) {
      const ssize_t n = read_retrying(fd, dst + got, cap - got);
      if (n < 0) {
        error = true;
        return got;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // UTF-16: decode raw fills into UTF-8 until `cap` bytes are ready.
  for (;;) {
    const std::size_t take = std::min(cap - got, pending_.size());
    std::memcpy(dst + got, pending_.data(), take);
    pending_.erase(0, take);
    got += take;
    if (got == cap) return got;
    if (raw_len_ - raw_pos_ < 2) {
      if (raw_eof_) {
        // Half a unit or an unpaired high surrogate at the end of the file becomes one U+FFFD.
        // Both are cleared so that the next round reaches the end.
        if (raw_len_ - raw_pos_ == 1 || high_surrogate_ != 0) {
          base::append_utf8(pending_, 0xFFFD);
          raw_pos_ = raw_len_;
          high_surrogate_ = 0;
          continue;
        }
        eof = true;
        return got;
      }
      // An odd byte left over moves to the front, where the next read completes its unit. At most
      // one byte stays, so there is room and a read of 0 means the end of the file.
      std::memmove(raw_.data(), raw_.data() + raw_pos_, raw_len_ - raw_pos_);
      raw_len_ -= raw_pos_;
      raw_pos_ = 0;
      const ssize_t n = read_retrying(fd, raw_.data() + raw_len_, raw_.size() - raw_len_);
      if (n < 0) {
        error = true;
        return got;
      }
      if (n == 0) raw_eof_ = true;
      raw_len_ += static_cast<std::size_t>(n);
      continue;
    }
    while (raw_len_ - raw_pos_ >= 2 && pending_.size() < kDecodeBufferSize) {
      const auto b0 = static_cast<unsigned char>(raw_[raw_pos_]);
      const auto b1 = static_cast<unsigned char>(raw_[raw_pos_ + 1]);
      raw_pos_ += 2;
      const char32_t u = mode_ == Mode::kUtf16Le ? (b1 << 8 | b0) : (b0 << 8 | b1);
      if (high_surrogate_ != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
          base::append_utf8(pending_, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (u - 0xDC00));
          high_surrogate_ = 0;
          continue;
        }
        // The high surrogate had no partner. The current unit is not used up by this and is still
        // decoded below.
        base::append_utf8(pending_, 0xFFFD);
        high_surrogate_ = 0;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        // Kept in a field because its partner may arrive with the next raw read.
        high_surrogate_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        base::append_utf8(pending_, 0xFFFD);
      } else {
        base::append_utf8(pending_, u);
      }
    }
  }
}

// False means a read failed; the end of the file and binary data both give true. Hits already
// passed to the sink stand in each case.
bool LineSearcher::search(int fd, const GrepPattern& pattern, const Sink& sink) {
  mode_ = Mode::kRaw;
  raw_pos_ = raw_len_ = 0;
  raw_eof_ = false;
  high_surrogate_ = 0;
  pending_.clear();
  // Gives back the memory a very long line made the buffer take, before the next file.
  if (buf_.size() > 4 * kBufferSize) buf_.assign(kBufferSize, 0);

  // Sniff a byte-order mark from the first bytes.
  while (raw_len_ < 2) {
    const ssize_t n = read_retrying(fd, raw_.data() + raw_len_, raw_.size() - raw_len_);
    if (n < 0) return false;
    if (n == 0) {
      raw_eof_ = true;
      break;
    }
    raw_len_ += static_cast<std::size_t>(n);
  }
  if (raw_len_ >= 2) {
    const auto b0 = static_cast<unsigned char>(raw_[0]);
    const auto b1 = static_cast<unsigned char>(raw_[1]);
    if (b0 == 0xFF && b1 == 0xFE) mode_ = Mode::kUtf16Le;
    if (b0 == 0xFE && b1 == 0xFF) mode_ = Mode::kUtf16Be;
    // The mark is not text: left in, it would keep "^" from matching at the first word.
    if (mode_ != Mode::kRaw) raw_pos_ = 2;
  }

  std::size_t len = 0;
  std::uint64_t first_line = 1;
  bool eof = false;
  // The buffer holds a line longer than kMaxLineBytes from window_from_ on:
  // its earlier windows were searched and dropped, but for the overlap.
  bool in_long_line = false;
  long_reported_ = false;
  window_from_ = 0;
  // A literal is seen whole across an edge when the overlap is one byte
  // longer (the first byte of a window is only the context of its start).
  const std::size_t overlap =
      pattern.is_literal_ ? std::max<std::size_t>(2, pattern.literal_.size() + 1) : kWindowOverlap + 1;
  // The window in the buffer ends where the line goes on: searches it and
  // keeps its end for the next window.
  auto next_window = [&] {
    search_window(pattern, std::string_view(buf_.data(), len), false, first_line, sink);
    const std::size_t keep = std::min(overlap, len);
    std::memmove(buf_.data(), buf_.data() + len - keep, keep);
    // The offset in the line of the buffer's first byte: after a window of 100 bytes with 7 kept,
    // the next begins at 93.
    window_from_ += len - keep;
    len = keep;
    in_long_line = true;
  };
  while (true) {
    // A full buffer must grow here, or fill would have no room and the loop would not advance.
    if (len == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
    bool error = false;
    const std::size_t n = fill(fd, buf_.data() + len, buf_.size() - len, eof, error);
    if (error) return false;
    // Binary data: stop before searching this fill.
    if (std::memchr(buf_.data() + len, 0, n) != nullptr) return true;
    len += n;
    if (in_long_line) {
      const void* nl = std::memchr(buf_.data(), '\n', len);
      if (nl == nullptr && !eof) {
        if (len == buf_.size()) next_window();
        continue;
      }
      const std::size_t text_end =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) : len;
      search_window(pattern, std::string_view(buf_.data(), text_end), true, first_line, sink);
      const std::size_t end = nl != nullptr ? text_end + 1 : len;
      std::memmove(buf_.data(), buf_.data() + end, len - end);
      len -= end;
      if (nl == nullptr) return true;
      in_long_line = false;
      long_reported_ = false;
      window_from_ = 0;
      // However many windows it took, the long line counts as one.
      ++first_line;
    }
    std::size_t end = len;
    if (!eof) {
      const void* nl = ::memrchr(buf_.data(), '\n', len);
      if (nl == nullptr) {
        if (len < kMaxLineBytes) continue;  // one long line: grow and read on
        // Longer than any line is kept: its first window now, the rest as
        // it comes.
        next_window();
        continue;
      }
      end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    }
    if (end > 0) {
      // The hits point into buf_, which the memmove below overwrites, so a sink must copy the text
      // it wants to keep.
      search_block(pattern, std::string_view(buf_.data(), end), first_line, sink);
      first_line += count_newlines(buf_.data(), end);
      std::memmove(buf_.data(), buf_.data() + end, len - end);
      len -= end;
    }
    if (eof) return true;
  }
}

void LineSearcher::search_window(const GrepPattern& p, std::string_view text, bool line_ends,
                                 std::uint64_t line, const Sink& sink) {
  if (long_reported_) return;
  // Past the first window, the first byte is the previous window's (its
  // matches were looked for there) and stands as context: "^" or "\b" do
  // not match at a cut. Short of the line's end, the last byte is the next
  // window's, so "$" does not match at a cut either.
  const std::size_t start = window_from_ > 0 ? 1 : 0;
  // The last byte is held back unless the line ends here; the minimum guards an empty text.
  const std::size_t end = line_ends ? text.size() : text.size() - std::min<std::size_t>(1, text.size());
  if (end <= start) return;
  std::optional<std::size_t> at;
  if (p.is_literal_) {
    const void* hit = ::memmem(text.data() + start, end - start, p.literal_.data(), p.literal_.size());
    if (hit != nullptr) at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  } else {
    re2::StringPiece m;
    if (p.line_re_->Match(re2::StringPiece(text.data(), text.size()), start, end, RE2::UNANCHORED, &m, 1)) {
      at = static_cast<std::size_t>(m.data() - text.data());
    }
  }
  if (!at) return;
  long_reported_ = true;
  // `at` counts from the window's start, so the match lies at window_from_ + at in the line.
  sink(LineHit{line, text, true, window_from_, line_ends, at});
}

void LineSearcher::search_block(const GrepPattern& p, std::string_view block, std::uint64_t first_line,
                                const Sink& sink) {
  const char* base = block.data();
  const std::size_t size = block.size();
  std::uint64_t line_no = first_line;
  std::size_t counted = 0;
  auto emit = [&](std::size_t ls, std::size_t le, std::optional<std::size_t> at = std::nullopt) {
    line_no += count_newlines(base + counted, ls - counted);
    counted = ls;
    sink(LineHit{line_no, block.substr(ls, std::min(le + 1, size) - ls), false, 0, false, at});
  };

  if (!p.is_literal_ && !p.block_re_ && p.required_.empty()) {
    for (std::size_t ls = 0; ls < size;) {
      const void* nl = std::memchr(base + ls, '\n', size - ls);
      const std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : size;
      if (p.matches_line(block.substr(ls, le - ls))) emit(ls, le);
      ls = le + 1;
    }
    return;
  }

  const re2::StringPiece text(base, size);
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t s;
    if (p.is_literal_ || !p.required_.empty()) {
      const std::string& needle = p.is_literal_ ? p.literal_ : p.required_;
      const void* hit = ::memmem(base + pos, size - pos, needle.data(), needle.size());
      if (hit == nullptr) break;
      s = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    } else {
      re2::StringPiece m;
      if (!p.block_re_->Match(text, pos, size, RE2::UNANCHORED, &m, 1)) break;
      s = static_cast<std::size_t>(m.data() - base);
    }
    // An empty match may lie behind the last newline, as "^$" does in "a\n" at offset 2, where no
    // line begins.
    if (s >= size) break;
    const void* prev = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
    // `pos` is at the start of a line, so with no newline before the hit the line starts there.
    const std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - base) + 1 : pos;
    const void* nl = std::memchr(base + s, '\n', size - s);
    const std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : size;
    if (p.is_literal_) {
      emit(ls, le, s - ls);
    } else if (p.matches_line(block.substr(ls, le - ls))) {
      emit(ls, le);
    }
    // Goes on behind the line, so one with several matches is reported once.
    pos = le + 1;
  }
}

}  // namespace brelm::file_tools
