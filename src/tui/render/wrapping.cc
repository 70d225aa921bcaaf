#include "tui/render/wrapping.h"

#include <algorithm>

#include "base/grapheme.h"

namespace brelm::tui::render::wrapping {
namespace {

// One character of the input: where its bytes are and its width.
struct Glyph {
  uint32_t span;
  uint32_t offset;
  uint8_t length;
  uint8_t width;
  bool space;
};

// Whether the byte at `pos` is an ASCII character no mark follows.
bool plain_ascii_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) < 0x80 &&
         (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80);
}

// The glyphs [begin, end) as one line: runs of equal style one span.
term::Line line_of(std::span<const term::Span> spans, const std::vector<Glyph>& glyphs, std::size_t begin,
                   std::size_t end) {
  term::Line line;
  for (std::size_t i = begin; i < end;) {
    // A run of glyphs of one span, whose bytes are contiguous.
    std::size_t j = i + 1;
    while (j < end && glyphs[j].span == glyphs[i].span) ++j;
    const term::Span& from = spans[glyphs[i].span];
    const std::size_t bytes = glyphs[j - 1].offset + glyphs[j - 1].length - glyphs[i].offset;
    if (line.spans.empty() || line.spans.back().style != from.style) {
      line.spans.emplace_back(from.text.substr(glyphs[i].offset, bytes), from.style);
    } else {
      line.spans.back().text.append(from.text, glyphs[i].offset, bytes);
    }
    i = j;
  }
  return line;
}

// The spans as one line (they fit): empty ones left out, neighbours of
// equal style joined.
term::Line joined(std::span<const term::Span> spans) {
  term::Line line;
  for (const term::Span& span : spans) {
    if (span.text.empty()) continue;
    if (!line.spans.empty() && line.spans.back().style == span.style) {
      line.spans.back().text += span.text;
    } else {
      line.spans.push_back(span);
    }
  }
  return line;
}

}  // namespace

std::vector<term::Line> wrap_spans(std::span<const term::Span> spans, std::size_t width) {
  std::vector<term::Line> lines;
  if (width == 0) {
    lines.emplace_back();
    return lines;
  }
  // Most lines fit as they are. No cluster takes more columns than it
  // has bytes (ASCII is one byte and at most one column, anything else
  // two bytes or more and at most two columns), so a line of no more
  // bytes than the width fits without being measured; any other is
  // measured once, glyph by glyph, as it is cut.
  std::size_t bytes = 0;
  for (const term::Span& span : spans) bytes += span.text.size();
  if (bytes <= width) {
    lines.push_back(joined(spans));
    return lines;
  }
  std::vector<Glyph> glyphs;
  glyphs.reserve(bytes);
  std::size_t total = 0;
  for (uint32_t s = 0; s < spans.size(); ++s) {
    const std::string& text = spans[s].text;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (plain_ascii_at(text, pos)) {
        const bool printable = byte >= 0x20 && byte < 0x7F;
        glyphs.push_back(Glyph{s, static_cast<uint32_t>(pos), 1, static_cast<uint8_t>(printable), byte == ' '});
        total += printable ? 1 : 0;
        ++pos;
        continue;
      }
      // A cluster is one glyph: a line never breaks inside an emoji
      // sequence or between a letter and its marks.
      const std::size_t length = base::grapheme_length(text, pos);
      const std::string_view cluster = std::string_view(text).substr(pos, length);
      const auto cells = static_cast<uint8_t>(std::clamp(base::cluster_display_width(cluster), 0, 2));
      glyphs.push_back(Glyph{s, static_cast<uint32_t>(pos), static_cast<uint8_t>(length), cells, cluster == " "});
      total += cells;
      pos += length;
    }
  }
  if (total <= width) {
    lines.push_back(joined(spans));
    return lines;
  }
  // The current line is always the run glyphs[begin, end): breaks only
  // drop the spaces at their place.
  std::size_t begin = 0, end = 0, used = 0;
  const auto emit_trimmed = [&](std::size_t stop) {
    while (stop > begin && glyphs[stop - 1].space) --stop;  // spaces at a break go
    lines.push_back(line_of(spans, glyphs, begin, stop));
  };
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const std::size_t w = glyphs[i].width;
    if (used + w <= width || begin == end) {
      // It fits, or the line is empty: a character wider than the line
      // gets one of its own.
      end = i + 1;
      used += w;
      continue;
    }
    if (glyphs[i].space) {
      emit_trimmed(end);
      begin = end = i + 1;  // the space itself is dropped
      used = 0;
      continue;
    }
    std::size_t s = end;
    while (s > begin && !glyphs[s - 1].space) --s;
    if (s == begin) {
      // No space: the word is cut at the width.
      lines.push_back(line_of(spans, glyphs, begin, end));
      begin = i;
    } else {
      emit_trimmed(s - 1);
      begin = s;  // the word after the last space moves down
    }
    end = i + 1;
    used = 0;
    for (std::size_t k = begin; k < end; ++k) used += glyphs[k].width;
  }
  if (end > begin) lines.push_back(line_of(spans, glyphs, begin, end));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace brelm::tui::render::wrapping
