#include "tui/render/markdown.h"

#include "base/utf8.h"

namespace brelm::tui::render::markdown {
namespace {

using term::Line;
using term::Span;
using term::Style;

const Style kCode = term::colour(term::kYellow);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Collects plain characters and the styled spans between them.
class InlineWriter {
 public:
  explicit InlineWriter(std::vector<Span>& out) : out_(out) {}
  void plain(char32_t c) { base::append_utf8(buffer_, c); }
  void styled(const std::u32string& chars, std::size_t begin, std::size_t end, Style style) {
    flush();
    std::string text;
    for (std::size_t i = begin; i < end; ++i) base::append_utf8(text, chars[i]);
    out_.emplace_back(std::move(text), style);
  }
  void flush() {
    if (!buffer_.empty()) out_.emplace_back(std::move(buffer_), Style{});
    buffer_.clear();
  }

 private:
  std::vector<Span>& out_;
  std::string buffer_;
};

void render_inline_into(std::string_view line, std::vector<Span>& out) {
  if (line.find_first_of("`*") == std::string_view::npos) {
    // No markup (most lines): the line as it is.
    if (!line.empty()) out.emplace_back(std::string(line), Style{});
    return;
  }
  const std::u32string c = base::to_scalars(line);
  const std::size_t n = c.size();
  InlineWriter w(out);
  std::size_t i = 0;
  while (i < n) {
    if (c[i] == U'`') {
      const std::size_t j = c.find(U'`', i + 1);
      if (j != std::u32string::npos) {
        w.styled(c, i + 1, j, kCode);
        i = j + 1;
        continue;
      }
      w.plain(c[i++]);
      continue;
    }
    if (c[i] != U'*') {
      w.plain(c[i++]);
      continue;
    }
    if (i + 1 < n && c[i + 1] == U'*' && i + 3 < n) {
      std::size_t j = i + 2;
      while (j + 1 < n && !(c[j] == U'*' && c[j + 1] == U'*')) ++j;
      if (j + 1 < n) {
        w.styled(c, i + 2, j, Style{.bold = true});
        i = j + 2;
        continue;
      }
      // No closing pair: the single star's rule, which keeps this one plain.
    }
    if (i + 1 == n || c[i + 1] == U'*') {
      w.plain(c[i++]);
      continue;
    }
    std::size_t k = i + 1;
    bool closed = false;
    while (k < n) {
      if (c[k] == U'*') {
        if (k + 1 == n || c[k + 1] != U'*') {
          closed = true;
          break;
        }
        k += 2;  // a "**" inside an italic span is text
        continue;
      }
      ++k;
    }
    if (closed) {
      w.styled(c, i + 1, k, Style{.italic = true});
      i = k + 1;
    } else {
      w.plain(c[i++]);
    }
  }
  w.flush();
}

}  // namespace

std::vector<Span> render_inline(std::string_view line) {
  std::vector<Span> out;
  render_inline_into(line, out);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<Line> render(std::string_view text) {
  std::vector<Line> lines;
  bool fenced = false;
  for (const std::string_view line : split_lines(text)) {
    if (starts_with(base::trim_white_space_start(line), "```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      lines.emplace_back(std::string(line), kCode);
    } else if (starts_with(line, "### ")) {
      lines.emplace_back(std::string(line.substr(4)), Style{.bold = true});
    } else if (starts_with(line, "## ")) {
      lines.emplace_back(std::string(line.substr(3)), Style{.fg = term::kCyan, .bold = true});
    } else if (starts_with(line, "# ")) {
      lines.emplace_back(std::string(line.substr(2)),
                         Style{.fg = term::kCyan, .bold = true, .underlined = true});
    } else if (starts_with(line, "- ") || starts_with(line, "* ")) {
      render_inline_into("  • " + std::string(line.substr(2)), lines.emplace_back().spans);
    } else {
      render_inline_into(line, lines.emplace_back().spans);
    }
  }
  return lines;
}

}  // namespace brelm::tui::render::markdown
