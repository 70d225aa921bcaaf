/*
 * Rewrites text so that characters which would not show, or could act on a terminal, appear as
 * escapes. The debug form also escapes quotes and backslashes and is shared by the quoted and
 * unquoted variants; the controls form leaves those, newlines and tabs alone. Both walk non-ASCII
 * text one utf8_decode_at step at a time and rely on each step's length being at least 1 to move
 * on.
 */
#include "base/escape.h"

#include <utf8proc.h>

#include "base/encoding.h"
#include "base/utf8.h"

namespace brelm::base {

namespace {

void append_code_point(std::string& out, char32_t c) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (c >> shift) & 0xf;
    if (digit == 0 && !started && shift != 0) continue;
    started = true;
    out += kHexDigits[digit];
  }
  out += '}';
}

// Characters that would not show as themselves: controls, format and
// invisible characters, separators other than the plain space, surrogates,
// private-use and unassigned code points.
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7f;
  // ZS is refused as a whole: the plain space is ASCII and was accepted above, so only others,
  // such as the no-break space, get here.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Printable ASCII that stands for itself.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

void append_escaped_debug(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of plain text, most of any text, go in at once.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    // Past this block the byte at i is a quote, a backslash, a control, 0x7f or non-ASCII.
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Step step = utf8_decode_at(text, i);
      if (step.valid && !is_printable(step.scalar)) {
        append_code_point(out, step.scalar);
      } else {
        out.append(text.substr(i, step.length));  // stray bytes stay as they are
      }
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          out += static_cast<char>(c);
        } else {
          append_code_point(out, c);
        }
    }
    ++i;
  }
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_debug(out, text);
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped_debug(out, text);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        append_code_point(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const Utf8Step step = utf8_decode_at(text, i);
    // U+0080 to U+009F are controls as well, though valid UTF-8: U+009B can start a terminal
    // sequence just as ESC [ does.
    if (step.valid && step.scalar >= 0x80 && step.scalar <= 0x9f) {
      append_code_point(out, step.scalar);
    } else if (!step.valid) {
      for (const char b : text.substr(i, step.length)) {
        const auto u = static_cast<unsigned char>(b);
        if (u <= 0x9f) {
          out += "\\x";
          out += kHexDigits[u >> 4];
          out += kHexDigits[u & 0xf];
        } else {
          out += b;
        }
      }
    } else {
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  return out;
}

std::string describe_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A visible byte is quoted and others are bare hex: 'z', but \x0a for a newline, which keeps
  // error messages on one line.
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return std::string("\\x") + kHexDigits[u >> 4] + kHexDigits[u & 0xf];
}

}  // namespace brelm::base
