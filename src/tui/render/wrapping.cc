#include "tui/render/wrapping.h"

#include "base/utf8.h"

namespace brelm::tui::render::wrapping {
namespace {

int width_of(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  return base::char_display_width(c);
}

}  // namespace

term::Line styled_chars_to_line(std::span<const StyledChar> chars) {
  term::Line line;
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t j = i;
    std::string text;
    while (j < chars.size() && chars[j].style == chars[i].style) base::append_utf8(text, chars[j++].ch);
    line.spans.emplace_back(std::move(text), chars[i].style);
    i = j;
  }
  return line;
}

std::vector<term::Line> wrap_spans(std::span<const term::Span> spans, std::size_t width) {
  std::vector<term::Line> lines;
  if (width == 0) {
    lines.emplace_back();
    return lines;
  }
  std::vector<StyledChar> chars;
  std::vector<uint8_t> widths;
  for (const term::Span& span : spans) {
    for (std::size_t pos = 0; pos < span.text.size();) {
      const base::Utf8Step step = base::utf8_decode_at(span.text, pos);
      pos += step.length;
      chars.push_back(StyledChar{step.scalar, span.style});
      widths.push_back(static_cast<uint8_t>(width_of(step.scalar)));
    }
  }
  const std::span<const StyledChar> all(chars);
  // The current line is always the run chars[begin, end): breaks only
  // drop the spaces at their place.
  std::size_t begin = 0, end = 0, used = 0;
  const auto emit = [&](std::size_t stop) {
    while (stop > begin && chars[stop - 1].ch == U' ') --stop;  // spaces at a break go
    lines.push_back(styled_chars_to_line(all.subspan(begin, stop - begin)));
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::size_t w = widths[i];
    if (used + w <= width || begin == end) {
      // It fits, or the line is empty: a character wider than the line
      // gets one of its own.
      end = i + 1;
      used += w;
      continue;
    }
    if (chars[i].ch == U' ') {
      emit(end);
      begin = end = i + 1;  // the space itself is dropped
      used = 0;
      continue;
    }
    std::size_t s = end;
    while (s > begin && chars[s - 1].ch != U' ') --s;
    if (s == begin) {
      // No space: the word is cut at the width.
      lines.push_back(styled_chars_to_line(all.subspan(begin, end - begin)));
      begin = i;
    } else {
      emit(s - 1);
      begin = s;  // the word after the last space moves down
    }
    end = i + 1;
    used = 0;
    for (std::size_t k = begin; k < end; ++k) used += widths[k];
  }
  if (end > begin) lines.push_back(styled_chars_to_line(all.subspan(begin, end - begin)));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace brelm::tui::render::wrapping
