#include "tui/render/text.h"

#include <fmt/format.h>

#include "base/grapheme.h"
#include "base/utf8.h"

namespace brelm::tui::render {

std::string expand_tabs(std::string_view line, std::size_t stop) {
  if (line.find('\t') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t column = 0;
  std::size_t from = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', from)) {
    const std::string_view before = line.substr(from, tab - from);
    out += before;
    column += base::display_width(before);
    const std::size_t spaces = stop - column % stop;
    out.append(spaces, ' ');
    column += spaces;
    from = tab + 1;
  }
  out += line.substr(from);
  return out;
}

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(text, pos);
    const char32_t c = step.scalar;
    if (c == U'\n' || c == U'\t' || (c >= 0x20 && c < 0x7F) || (c > 0x9F)) {
      out.append(text.substr(pos, step.length));
    } else if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace brelm::tui::render
