/*
 * Cleans up paths, titles and names by taking a string apart and building a new one from the
 * pieces. The two path clean-ups share split and build and differ only in which components they
 * keep between the two steps. Titles are decoded to code points first, because escape removal and
 * filtering compare whole characters, and are encoded again before the byte limits apply; the
 * fallback title starts from the normalised one. The wildcard matcher works on code points too, so
 * its positions never fall inside a character.
 */
#include "protocol/naming.h"

#include <vector>

#include "base/utf8.h"

namespace brelm::protocol {

namespace path {

namespace {

// The parts are views into the string given to split, so that string must outlive them.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // names, ".." and a leading "."
};

// Empty parts are skipped, which is what collapses runs of "/" and drops a trailing one: "/a//b/"
// gives absolute with "a" and "b".
Components split(std::string_view p) {
  Components c;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    c.absolute = true;
    i = 1;
  }
  bool first = true;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty()) {
      // "." is reported only as the very first component of a relative path.
      if (part != "." || (first && !c.absolute)) c.parts.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return c;
}

// The check on the last character prevents a second "/" after the root. With no parts the result
// is "/" for an absolute path and "" for a relative one.
std::string build(bool absolute, const std::vector<std::string_view>& parts) {
  std::string out = absolute ? "/" : "";
  for (std::string_view part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace

std::string strip_curdir(std::string_view p) {
  Components c = split(p);
  std::vector<std::string_view> kept;
  for (std::string_view part : c.parts) {
    if (part != ".") kept.push_back(part);
  }
  return build(c.absolute, kept);
}

std::string normalize_lexical(std::string_view p) {
  Components c = split(p);
  std::vector<std::string_view> kept;
  for (std::string_view part : c.parts) {
    if (part == ".") continue;
    if (part == "..") {
      // In kept, ".." can only stand at the front of a relative path, so a name at the back is
      // always free to be removed. For "a/../../b", "a" is pushed and popped, the second ".." is
      // kept, and the result is "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!c.absolute) {
        kept.push_back(part);
      }
      // Absolute and at the root: the root's parent is the root.
      continue;
    }
    kept.push_back(part);
  }
  return build(c.absolute, kept);
}

std::string strip_verbatim_prefix(std::string_view p) {
  const std::string text = base::utf8_lossy(p);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first, since it also begins with the shorter one; otherwise
  // "UNC\" would stay in the result.
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  // Returns the original bytes, not the decoded text, so invalid UTF-8 survives when there is no
  // prefix. That is why display_path decodes again.
  return std::string(p);
}

}  // namespace path

namespace display {

std::string display_path(std::string_view p) {
  return base::utf8_lossy(path::strip_verbatim_prefix(p));
}

}  // namespace display

namespace title {

namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr size_t kMaxTitleBytes = 200;
constexpr size_t kMaxFallbackBytes = 60;
constexpr size_t kMaxFallbackWords = 8;

// Index after a control sequence whose parameters start at `i`: past the
// first final character 0x40-0x7E, or the end.
size_t skip_csi(const std::u32string& s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] >= 0x40 && s[i] <= 0x7E) return i + 1;
  }
  // A sequence without a final character swallows the rest of the text.
  return s.size();
}

// Index after an operating-system command whose text starts at `i`: past
// the first BEL or ESC "\", or the end.
size_t skip_osc(const std::u32string& s, size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == kBel) return i + 1;
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == U'\\') return i + 2;
  }
  return s.size();
}

std::u32string strip_escapes(const std::u32string& s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == kEsc) {
      if (i + 1 >= s.size()) break;
      const char32_t next = s[i + 1];
      if (next == U'[') {
        i = skip_csi(s, i + 2);
      } else if (next == U']') {
        i = skip_osc(s, i + 2);
      } else {
        // Any other escape is taken as two characters long, and both are dropped.
        i += 2;
      }
    } else if (c == 0x9B) {
      // 0x9B and 0x9D are the single-character forms of ESC [ and ESC ], so the body starts one
      // position later, not two.
      i = skip_csi(s, i + 1);
    } else if (c == 0x9D) {
      i = skip_osc(s, i + 1);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool removed_control(char32_t c) {
  // Tab, line feed and carriage return are spared so that they can become a space: "a", tab, "b"
  // gives "a b". A vertical tab is removed outright, which joins its neighbours into "ab".
  if (c == 0x09 || c == 0x0A || c == 0x0D) return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200B || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

std::string encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) base::append_utf8(out, c);
  return out;
}

}  // namespace

std::string normalize_session_title(std::string_view text) {
  // Escapes must go before the control filter, which would remove only the ESC character and leave
  // text such as "[31m" in the title.
  const std::u32string scalars = strip_escapes(base::to_scalars(base::utf8_lossy(text)));
  std::u32string collapsed;
  bool in_space = true;  // drops whitespace at the start
  for (char32_t c : scalars) {
    // Skipping leaves in_space unchanged, so an invisible character between two spaces doesn't let
    // a second space through.
    if (removed_control(c)) continue;
    if (base::is_white_space(c)) {
      if (!in_space) collapsed += U' ';
      in_space = true;
      continue;
    }
    collapsed += c;
    in_space = false;
  }
  std::string out = encode(collapsed);
  out = std::string(base::trim_white_space(out));
  out = std::string(base::truncate_utf8(out, kMaxTitleBytes));
  // The cut can fall right after a space, so the end is trimmed once more.
  return std::string(base::trim_white_space_end(out));
}

std::string fallback_session_title(std::string_view text) {
  const std::string normalized = normalize_session_title(text);
  if (normalized.empty()) return "Untitled";
  std::string joined;
  size_t words = 0;
  for (std::string_view w : base::split_white_space(normalized)) {
    if (words == kMaxFallbackWords) break;
    if (words > 0) joined += ' ';
    joined += w;
    ++words;
  }
  // The byte limit applies after the word limit and may cut inside a word.
  return std::string(base::trim_white_space_end(base::truncate_utf8(joined, kMaxFallbackBytes)));
}

}  // namespace title

namespace product {

std::string env_var_prefix_for(std::string_view display_name) {
  std::string out;
  for (size_t i = 0; i < display_name.size();) {
    const base::Utf8Step step = base::utf8_decode_at(display_name, i);
    const char c = display_name[i];
    if (step.length == 1 && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (step.length == 1 && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      out += c;
    } else {
      out += '_';
    }
    // A step of length 0 still moves one byte, so the loop always ends.
    i += step.length == 0 ? 1 : step.length;
  }
  out += '_';
  return out;
}

std::string env_var_prefix() { return env_var_prefix_for(kDisplayName); }

std::string data_dir_name() { return std::string(kDisplayName); }

}  // namespace product

namespace code_mode {

bool glob_match(std::string_view pattern_text, std::string_view name_text) {
  const std::u32string pattern = base::to_scalars(pattern_text);
  const std::u32string name = base::to_scalars(name_text);
  size_t p = 0;
  size_t n = 0;
  bool star = false;
  size_t star_p = 0;
  size_t star_n = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a "*" in the pattern stays a wildcard even when the
    // name has a "*" there.
    if (p < pattern.size() && pattern[p] == U'*') {
      star = true;
      star_p = p;
      star_n = n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star) {
      // On a mismatch the latest "*" takes one more character and matching resumes behind it. For
      // "a*c" and "abcc" it first takes "b", then "bc", and the last "c" completes the match.
      // Earlier stars need no retry, because they matched as little as possible.
      ++star_n;
      n = star_n;
      p = star_p + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace code_mode

}  // namespace brelm::protocol
