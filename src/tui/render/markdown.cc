#include "tui/render/markdown.h"

#include <optional>

#include "base/utf8.h"
#include "tui/render/text.h"

namespace brelm::tui::render::markdown {
namespace {

using term::Line;
using term::Span;
using term::Style;

const Style kCode = term::colour(term::kYellow);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The markers are ASCII, so the scan works on bytes: a byte of a
// multi-byte character never equals one, and every test that counts
// characters after a marker asks for markers after it.
// The next backtick or star from `i` on, or the end.
std::size_t next_marker(std::string_view c, std::size_t i) {
  while (i < c.size() && c[i] != '`' && c[i] != '*') ++i;
  return i;
}

void render_inline_into(std::string_view c, std::vector<Span>& out) {
  const std::size_t n = c.size();
  std::size_t plain = 0;  // where the plain text not yet emitted starts
  const auto styled = [&](std::size_t marker, std::size_t begin, std::size_t end, Style style) {
    if (marker > plain) out.emplace_back(std::string(c.substr(plain, marker - plain)), Style{});
    out.emplace_back(std::string(c.substr(begin, end - begin)), style);
  };
  std::size_t i = next_marker(c, 0);
  while (i < n) {
    if (c[i] == '`') {
      const std::size_t j = c.find('`', i + 1);
      if (j == std::string_view::npos) {
        ++i;  // a lone backtick is plain
      } else {
        styled(i, i + 1, j, kCode);
        plain = i = j + 1;
      }
    } else if (i + 1 < n && c[i + 1] == '*' && i + 3 < n && c.find("**", i + 2) != std::string_view::npos) {
      const std::size_t j = c.find("**", i + 2);
      styled(i, i + 2, j, Style{.bold = true});
      plain = i = j + 2;
    } else if (i + 1 == n || c[i + 1] == '*') {
      ++i;  // a plain star
    } else {
      // An italic span ends at a star that is last or not followed by
      // another; a "**" inside is text.
      std::size_t k = i + 1;
      while (k < n && !(c[k] == '*' && (k + 1 == n || c[k + 1] != '*'))) k += c[k] == '*' ? 2 : 1;
      if (k < n) {
        styled(i, i + 1, k, Style{.italic = true});
        plain = i = k + 1;
      } else {
        ++i;  // not closed: a plain star
      }
    }
    i = next_marker(c, i);
  }
  if (plain < n) out.emplace_back(std::string(c.substr(plain)), Style{});
}

// A heading's text in its style: only its code spans are read (in the
// code colour, still bold), so stars stay as written.
void heading_into(std::string_view c, Style style, std::vector<Span>& out) {
  Style code = kCode;
  code.bold = true;
  std::size_t plain = 0;
  for (std::size_t i = c.find('`'); i != std::string_view::npos; i = c.find('`', i)) {
    const std::size_t j = c.find('`', i + 1);
    if (j == std::string_view::npos) break;
    if (i > plain) out.emplace_back(std::string(c.substr(plain, i - plain)), style);
    out.emplace_back(std::string(c.substr(i + 1, j - i - 1)), code);
    plain = i = j + 1;
  }
  if (plain < c.size() || out.empty()) out.emplace_back(std::string(c.substr(plain)), style);
}

// A list item's depth: its indent in steps of two spaces; none when the
// line is no item.
std::optional<std::size_t> item_depth(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  const std::string_view rest = line.substr(indent);
  if (!starts_with(rest, "- ") && !starts_with(rest, "* ")) return std::nullopt;
  return indent / 2;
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
  for (const std::string_view raw : split_lines(text)) {
    if (starts_with(base::trim_white_space_start(raw), "```")) {
      fenced = !fenced;
      continue;
    }
    // Tabs are drawn as the spaces to the next stop: every 4 columns in
    // code, as code is written, every 8 elsewhere (TSV columns line up as
    // in a terminal). Most lines have no tab and are read where they are.
    std::string expanded;
    std::string_view line = raw;
    if (raw.find('\t') != std::string_view::npos) {
      expanded = expand_tabs(raw, fenced ? kCodeTabStop : kTabStop);
      line = expanded;
    }
    if (fenced) {
      lines.emplace_back(std::string(line), kCode);
    } else if (starts_with(line, "### ")) {
      heading_into(line.substr(4), Style{.bold = true}, lines.emplace_back().spans);
    } else if (starts_with(line, "## ")) {
      heading_into(line.substr(3), Style{.fg = term::kCyan, .bold = true}, lines.emplace_back().spans);
    } else if (starts_with(line, "# ")) {
      heading_into(line.substr(2), Style{.fg = term::kCyan, .bold = true, .underlined = true},
                   lines.emplace_back().spans);
    } else if (const std::optional<std::size_t> depth = item_depth(line)) {
      // A nested item is drawn one step further in, with a hollow bullet.
      const std::string_view text = base::trim_white_space_start(line).substr(2);
      render_inline_into(std::string(2 * (*depth + 1), ' ') + (*depth == 0 ? "• " : "◦ ") +
                             std::string(text),
                         lines.emplace_back().spans);
    } else {
      render_inline_into(line, lines.emplace_back().spans);
    }
  }
  return lines;
}

}  // namespace brelm::tui::render::markdown
