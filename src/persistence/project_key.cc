/*
 * Turns a working directory's text into one ASCII folder name in a single pass; the mapping cannot
 * be reversed, as "/a/b" and "a:b" both give "--a-b--".
 */
#include "persistence/project_key.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brelm::persistence {

std::string project_key(std::string_view cwd) {
  if (base::trim_white_space(cwd).empty()) return "_no-cwd";
  std::string text;
  bool in_separators = false;
  for (size_t i = 0; i < cwd.size();) {
    const base::Utf8Step step = base::utf8_decode_at(cwd, i);
    i += step.length;
    const char32_t c = step.scalar;
    if (c == '/' || c == ':' || c == '\\') {
      if (!in_separators) text.push_back('-');
      in_separators = true;
      continue;
    }
    in_separators = false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      text.push_back(static_cast<char>(c));
    } else {
      text += fmt::format("~{:04X}", static_cast<uint32_t>(c));
    }
  }
  const size_t first = text.find_first_not_of('-');
  text = first == std::string::npos ? "root" : text.substr(first);
  // All ASCII by now, so the cut can split a "~" escape but no multi-byte character; 251 plus four
  // dashes makes 255.
  if (text.size() > 251) text.resize(251);
  return "--" + text + "--";
}

}  // namespace brelm::persistence
