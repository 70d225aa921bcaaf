// Styled text as the terminal UI draws it: a style is an optional
// foreground colour of the terminal's 256-colour palette plus four
// attributes; a span is a text in one style; a line is a sequence of
// spans with no style of its own. Lines are drawn without wrapping (a line
// longer than its rectangle is cut at the right edge), so wrapping is done
// before drawing. No background colour is ever set. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelm::term {

// The palette the terminal UI draws with, by index.
inline constexpr uint8_t kRed = 1;
inline constexpr uint8_t kGreen = 2;
inline constexpr uint8_t kYellow = 3;
inline constexpr uint8_t kCyan = 6;
inline constexpr uint8_t kDarkGray = 8;

struct Style {
  std::optional<uint8_t> fg = std::nullopt;  // palette index; none draws in the terminal's default
  bool bold = false;
  bool italic = false;
  bool underlined = false;
  bool reversed = false;

  bool plain() const { return !fg && !bold && !italic && !underlined && !reversed; }
  friend bool operator==(const Style&, const Style&) = default;
};

// A style of one colour and no attribute.
inline Style colour(uint8_t fg) { return Style{.fg = fg}; }

struct Span {
  std::string text;
  Style style;

  Span() = default;
  Span(std::string t, Style s = {}) : text(std::move(t)), style(s) {}
  friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  // One span.
  Line(std::string text, Style style = {}) { spans.emplace_back(std::move(text), style); }
  friend bool operator==(const Line&, const Line&) = default;
};

// The cells the line takes (each scalar's display width, summed).
std::size_t line_width(const Line& line);

}  // namespace brelm::term
