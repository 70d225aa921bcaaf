/*
 * Turns an HTML page into Markdown in three stages: limit_nesting thins out excess tags, Gumbo
 * parses what remains, and a Writer walks the tree and appends to one output string. Block
 * elements ask for line breaks, which are held back until content follows, so neighbouring
 * requests merge and none trail at the end. Content that has to sit inside a marker, such as a
 * heading, link or table cell, is first rendered by a second Writer in inline mode, where breaks
 * become single spaces. The depth count is passed on to these inner writers, so the recursion
 * limit covers the whole chain.
 */
#include "web_tools/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/utf8.h"

namespace brelm::web_tools {

namespace {

// Deeper element trees are flattened to their text: the writer recurses,
// and a page can nest tags without end.
constexpr int kMaxDepth = 256;

bool is_html_space(char c) { return base::is_ascii_white_space(c); }

std::string_view trim(std::string_view s) { return base::trim_ascii_white_space(s); }

// Reads the element arm of the node union, so the node must be an element. Returns null for a
// missing attribute; the string belongs to the parse tree and dies with it.
const char* attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a != nullptr ? a->value : nullptr;
}

// Asked by both element() and raw_text(), so a script inside a code block is left out just as one
// in the body is. Skipping the head also keeps the page title out of the result.
bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
      return true;
    default:
      return false;
  }
}

// Elements that start and end a paragraph-like block.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_BODY:
      return true;
    default:
      return false;
  }
}

// The raw text under a node (for preformatted blocks and flattened deep
// trees): text as written, <br> as a line break. Iterative: the tree may be
// deep.
void raw_text(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    if (skipped(node->v.element.tag)) continue;
    if (node->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
      continue;
    }
    const GumboVector& kids = node->v.element.children;
    // Pushed last to first, so that the stack hands the children back in document order.
    for (unsigned i = kids.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
  }
}

// The hyphen keeps a custom element such as my-card in one name.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Elements that never hold others, or whose end the parser implies: they
// do not deepen the tree for the estimate below.
bool opens_no_level(std::string_view name) {
  static constexpr std::string_view kFlat[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
      "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "rb", "rt",
      "rp", "colgroup", "thead", "tbody", "tfoot", "caption", "html", "head", "body"};
  for (auto f : kFlat) {
    // The sizes are compared first because std::equal reads as many characters from the table
    // entry as the name has. Only the name is lowered, so table entries must be lower case.
    if (name.size() == f.size() &&
        std::equal(name.begin(), name.end(), f.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return true;
    }
  }
  return false;
}

// The HTML parser's work grows with the square of the nesting depth, so a
// page of tens of thousands of unclosed tags would hold a thread for many
// seconds. Start tags that would nest deeper than `max_depth` (by a
// tag-counting estimate) are dropped together with as many end tags; their
// text stays. Documents within the limit are returned untouched.
std::string limit_nesting(std::string_view html, int max_depth) {
  struct Tag {
    std::size_t begin, end;
    bool closing;
    bool self_closing;
    std::string_view name;
  };
  // Finds the next tag at or after `from` and fills in its byte range, with `end` one past the
  // '>'. A '<' with no name behind it, as in "a < b" or "<!--", is passed over. A tag with no '>'
  // ends the scan, and the text from there on is kept as it stands.
  auto next_tag = [&](std::size_t from, Tag& tag) {
    for (std::size_t lt = html.find('<', from); lt != std::string_view::npos;
         lt = html.find('<', lt + 1)) {
      std::size_t i = lt + 1;
      bool closing = i < html.size() && html[i] == '/';
      if (closing) ++i;
      std::size_t name_begin = i;
      while (i < html.size() && is_name_char(html[i])) ++i;
      if (i == name_begin) continue;
      std::size_t gt = html.find('>', i);
      if (gt == std::string_view::npos) return false;
      tag = {lt, gt + 1, closing, gt > lt && html[gt - 1] == '/',
             html.substr(name_begin, i - name_begin)};
      return true;
    }
    return false;
  };
  int depth = 0;
  int deepest = 0;
  Tag tag{};
  for (std::size_t at = 0; next_tag(at, tag); at = tag.end) {
    if (tag.self_closing || opens_no_level(tag.name)) continue;
    // Stray end tags stop at zero; a negative depth would let later start tags nest deeper than
    // the count shows.
    depth = tag.closing ? std::max(0, depth - 1) : depth + 1;
    deepest = std::max(deepest, depth);
  }
  if (deepest <= max_depth) return std::string(html);
  std::string out;
  out.reserve(html.size());
  depth = 0;
  int dropped = 0;  // start tags dropped and not yet matched by an end tag
  std::size_t copied = 0;
  for (std::size_t at = 0; next_tag(at, tag); at = tag.end) {
    if (tag.self_closing || opens_no_level(tag.name)) continue;
    bool drop = false;
    if (!tag.closing) {
      // With max_depth 2, "<b><b><b>x</b></b></b>" loses its third start tag and then the first
      // end tag, which leaves "<b><b>x</b></b>". The end tags after that lower the depth again.
      if (depth >= max_depth) {
        drop = true;
        ++dropped;
      } else {
        ++depth;
      }
    } else if (dropped > 0) {
      drop = true;
      --dropped;
    } else {
      depth = std::max(0, depth - 1);
    }
    if (drop) {
      // Copies the stretch since the last dropped tag and then steps over this one. Kept tags need
      // no work of their own: they go out with the next stretch or with the final append.
      out.append(html.substr(copied, tag.begin - copied));
      copied = tag.end;
    }
  }
  out.append(html.substr(copied));
  return out;
}

// Bounds the tree the parser has to build. It is larger than kMaxDepth, so trees between the two
// limits are still parsed in full and then flattened by the writer.
constexpr int kMaxParseDepth = 512;

// Holds the output and the state of its last line. Content goes through emit_spaced(), emit() or
// emit_raw(), which write any held breaks first and then the line prefix. Code that appends to
// out_ directly must keep newlines_, line_start_ and pending_space_ in step.
class Writer {
 public:
  explicit Writer(bool inline_mode) : inline_mode_(inline_mode) {}

  // Moves the output out, so it is meant to be called once, after the walk. Leading spaces stay;
  // only newlines are cut at the front.
  std::string take() {
    std::string s = std::move(out_);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && s[start] == '\n') ++start;
    return s.substr(start);
  }

  void children(const GumboNode* node, int depth) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      this->node(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    }
  }

  void node(const GumboNode* n, int depth) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        text(n->v.text.text);
        return;
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& kids = n->v.document.children;
        for (unsigned i = 0; i < kids.length; ++i) {
          node(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
        }
        return;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n, depth);
        return;
      default:
        return;  // comments
    }
  }

 private:
  void element(const GumboNode* n, int depth) {
    const GumboTag tag = n->v.element.tag;
    if (skipped(tag)) return;
    // The flattened text still goes through text(), so its line breaks and runs of spaces shrink
    // to single spaces.
    if (depth > kMaxDepth) {
      std::string flat;
      raw_text(n, flat);
      text(flat);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        std::string inner = inline_of(n, depth);
        if (inner.empty()) return;
        if (inline_mode_) return emit_spaced(inner);
        block_break(2);
        // Relies on the heading tags being consecutive in Gumbo's enum: H3 minus H1 plus 1 gives
        // three marks.
        emit(std::string(static_cast<std::size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + inner);
        block_break(2);
        return;
      }
      case GUMBO_TAG_BR:
        if (inline_mode_) {
          pending_space_ = true;
        } else {
          line_break();
        }
        return;
      case GUMBO_TAG_HR:
        if (inline_mode_) return;
        block_break(2);
        emit("---");
        block_break(2);
        return;
      case GUMBO_TAG_PRE:
        return pre(n);
      case GUMBO_TAG_BLOCKQUOTE: {
        if (inline_mode_) return children(n, depth);
        block_break(2);
        // Writes the held breaks while the outer prefix is still in force; otherwise the blank
        // line before the quote would already carry its ">".
        flush_breaks();
        std::string saved = prefix_;
        prefix_ += "> ";
        children(n, depth);
        prefix_ = saved;
        block_break(2);
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        return list(n, depth, tag == GUMBO_TAG_OL);
      case GUMBO_TAG_LI:
        return list_item(n, depth, "- ");
      case GUMBO_TAG_TABLE:
        return table(n, depth);
      case GUMBO_TAG_A: {
        std::string inner = inline_of(n, depth);
        const char* href = attribute(n, "href");
        std::string_view target = href != nullptr ? trim(href) : std::string_view();
        if (inner.empty()) return;
        // With no target, or one that only points within the page, the link text stands alone. An
        // image counts as text here, since the inline writer has already turned it into
        // "![alt](src)".
        if (target.empty() || target.rfind("javascript:", 0) == 0 || target.front() == '#') {
          return emit_spaced(inner);
        }
        return emit_spaced("[" + inner + "](" + escape_target(target) + ")");
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(n, "src");
        if (src == nullptr || trim(src).empty()) return;
        const char* alt = attribute(n, "alt");
        std::string alt_text = alt != nullptr ? collapse(alt) : std::string();
        return emit_spaced("![" + alt_text + "](" + escape_target(trim(src)) + ")");
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        return wrap(n, depth, "**");
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        return wrap(n, depth, "*");
      case GUMBO_TAG_S:
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_STRIKE:
        return wrap(n, depth, "~~");
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: {
        std::string raw;
        raw_text(n, raw);
        std::string inner = collapse(raw);
        std::string_view t = trim(inner);
        if (t.empty()) return;
        // A backtick in the code needs a longer fence, with padding to keep the two apart: a`b
        // becomes "`` a`b ``".
        std::string fence = t.find('`') == std::string_view::npos ? "`" : "``";
        std::string pad = fence.size() > 1 ? " " : "";
        return emit_spaced(fence + pad + std::string(t) + pad + fence);
      }
      case GUMBO_TAG_DT:
        if (inline_mode_) return children(n, depth);
        block_break(1);
        emit_spaced("**" + inline_of(n, depth) + "**");
        block_break(1);
        return;
      case GUMBO_TAG_DD:
        if (inline_mode_) return children(n, depth);
        return list_item(n, depth, ": ");
      default:
        break;
    }
    // Elements that reach this point and are not blocks, such as span, add nothing of their own;
    // their children join the surrounding text.
    if (is_block(tag)) {
      block_break(2);
      children(n, depth);
      block_break(2);
      return;
    }
    children(n, depth);
  }

  void wrap(const GumboNode* n, int depth, std::string_view mark) {
    std::string inner = inline_of(n, depth);
    if (inner.empty()) return;
    emit_spaced(std::string(mark) + inner + std::string(mark));
  }

  // Takes the text from raw_text() rather than children(), so that indentation and line ends
  // survive. Inline mode has no room for a fenced block and collapses the code to one line of
  // plain text.
  void pre(const GumboNode* n) {
    std::string code;
    raw_text(n, code);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    while (!code.empty() && code.front() == '\n') code.erase(0, 1);
    if (inline_mode_) return emit_spaced(collapse(code));
    std::string lang = language_of(n);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < code.size();) {
      std::size_t j = i;
      while (j < code.size() && code[j] == '`') ++j;
      longest = std::max(longest, j - i);
      // Steps past a whole run of backticks at once, or one character where there is none, so the
      // loop always advances.
      i = j == i ? i + 1 : j;
    }
    // One backtick longer than the longest run in the code, so no line inside can close the block:
    // a run of three gives a fence of four, and code without backticks gets three.
    std::string fence(std::max<std::size_t>(3, longest + 1), '`');
    block_break(2);
    emit(fence + lang);
    std::size_t start = 0;
    // Runs at least once, so an empty block still gets one blank line between its fences.
    for (;;) {
      std::size_t end = code.find('\n', start);
      std::string_view line = std::string_view(code).substr(
          start, end == std::string::npos ? std::string::npos : end - start);
      line_break();
      emit_raw(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    line_break();
    emit(fence);
    block_break(2);
  }

  // Looks at the class of the pre element first, then at that of its first code child. "hljs
  // language-c++ wide" gives "c++". A name with other characters, a backtick for instance, is
  // discarded, as it would end up on the fence line.
  static std::string language_of(const GumboNode* pre) {
    auto from_class = [](const GumboNode* n) -> std::string {
      const char* cls = attribute(n, "class");
      if (cls == nullptr) return {};
      std::string_view c = cls;
      for (std::string_view lead : {"language-", "lang-"}) {
        auto pos = c.find(lead);
        if (pos == std::string_view::npos) continue;
        auto rest = c.substr(pos + lead.size());
        auto end = rest.find_first_of(" \t\n");
        std::string lang(rest.substr(0, end));
        bool plain = std::all_of(lang.begin(), lang.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' ||
                 ch == '_' || ch == '#' || ch == '.';
        });
        return plain ? lang : std::string();
      }
      return {};
    };
    std::string lang = from_class(pre);
    if (!lang.empty()) return lang;
    const GumboVector& kids = pre->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CODE) return from_class(k);
    }
    return {};
  }

  void list(const GumboNode* n, int depth, bool ordered) {
    if (inline_mode_) return children(n, depth);
    // Only the outermost list is set off by a blank line; a nested one starts on the next line, so
    // the item around it stays tight.
    block_break(lists_.empty() ? 2 : 1);
    long start = 1;
    if (ordered) {
      if (const char* s = attribute(n, "start")) {
        char* end = nullptr;
        long v = std::strtol(s, &end, 10);
        // Text that is not a number, a negative value or one of more than nine digits leaves the
        // start at 1; "7x" counts as 7.
        if (end != s && v >= 0 && v < 1000000000) start = v;
      }
    }
    lists_.push_back({ordered, start});
    children(n, depth);
    lists_.pop_back();
    block_break(lists_.empty() ? 2 : 1);
  }

  void list_item(const GumboNode* n, int depth, std::string marker) {
    if (inline_mode_) return children(n, depth);
    // Numbers are taken from the innermost list only, and the counter moves on with each item. The
    // ": " marker of a definition never matches, so it uses up no number.
    if (!lists_.empty() && marker == "- " && lists_.back().ordered) {
      marker = std::to_string(lists_.back().next++) + ". ";
    }
    block_break(1);
    emit(marker);
    // Set after emit(), which clears it. While it holds, block_break() does nothing, so a
    // paragraph opening the item stays on the marker's line: "- x" and not a bare dash above x.
    just_marked_ = true;
    std::string saved = prefix_;
    // Later lines are indented by the marker's width, three spaces for "9. " and four for "10. ",
    // which keeps them part of the item in Markdown.
    prefix_ += std::string(marker.size(), ' ');
    children(n, depth);
    prefix_ = saved;
    just_marked_ = false;
    block_break(1);
  }

  // The first row becomes the header whether its cells are th or td, because a Markdown table must
  // have one. Shorter rows are filled up with empty cells to the widest row's count.
  void table(const GumboNode* n, int depth) {
    std::vector<std::vector<std::string>> rows;
    collect_rows(n, depth, rows);
    if (rows.empty()) return;
    if (inline_mode_) {
      for (auto& row : rows) {
        for (auto& cell : row) emit_spaced(cell);
      }
      return;
    }
    std::size_t columns = 0;
    for (auto& row : rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    block_break(2);
    auto write_row = [&](const std::vector<std::string>& row) {
      std::string line = "|";
      for (std::size_t i = 0; i < columns; ++i) {
        line += ' ';
        line += i < row.size() ? row[i] : std::string();
        line += " |";
      }
      emit(line);
      line_break();
    };
    write_row(rows[0]);
    std::string rule = "|";
    for (std::size_t i = 0; i < columns; ++i) rule += " --- |";
    emit(rule);
    line_break();
    for (std::size_t r = 1; r < rows.size(); ++r) write_row(rows[r]);
    // The last row has already ended its line, so this adds just one more newline.
    block_break(2);
  }

  // Descends only into table sections, so the rows of a table nested in a cell do not mix with
  // these; they are flattened into that cell. A caption is written at once and therefore lands
  // above the table, whose rows are still being gathered.
  void collect_rows(const GumboNode* n, int depth,
                    std::vector<std::vector<std::string>>& rows) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag t = k->v.element.tag;
      if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
        collect_rows(k, depth + 1, rows);
      } else if (t == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& tds = k->v.element.children;
        for (unsigned j = 0; j < tds.length; ++j) {
          auto* c = static_cast<const GumboNode*>(tds.data[j]);
          if (c->type != GUMBO_NODE_ELEMENT) continue;
          if (c->v.element.tag != GUMBO_TAG_TD && c->v.element.tag != GUMBO_TAG_TH) continue;
          std::string cell = inline_of(c, depth + 2);
          std::string escaped;
          for (char ch : cell) {
            // A bare bar would start a new column, so "a|b" is stored as "a\|b".
            if (ch == '|') escaped += '\\';
            escaped += ch;
          }
          cells.push_back(std::move(escaped));
        }
        if (!cells.empty()) rows.push_back(std::move(cells));
      } else if (t == GUMBO_TAG_CAPTION) {
        std::string caption = inline_of(k, depth + 1);
        if (!caption.empty()) {
          block_break(2);
          emit(caption);
          block_break(2);
        }
      }
    }
  }

  // A space or parenthesis could end the link target early: "/a (b)" becomes "/a%20%28b%29".
  static std::string escape_target(std::string_view target) {
    std::string out;
    for (char c : target) {
      if (c == ' ') {
        out += "%20";
      } else if (c == '(' || c == ')') {
        out += c == '(' ? "%28" : "%29";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Uses a fresh writer, so the prefix, lists and pending breaks of this one are neither seen nor
  // changed. The result is empty when the node has no visible content, which callers use to leave
  // out empty markers.
  std::string inline_of(const GumboNode* n, int depth) {
    Writer w(true);
    w.children(n, depth);
    return std::string(trim(w.out_));
  }

  // Drops leading white space but keeps a trailing run as one space; callers that want neither
  // trim as well.
  static std::string collapse(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
      if (is_html_space(c)) {
        space = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    if (space && !out.empty()) out += ' ';
    return out;
  }

  void text(std::string_view raw) {
    if (raw.empty()) return;
    // White space at the edges is remembered rather than written, since it may separate this text
    // from a neighbouring element. In "foo <b>bar</b>", the space after foo is written only when
    // "**bar**" arrives.
    const bool lead = is_html_space(raw.front());
    const bool trail = is_html_space(raw.back());
    std::string body = collapse(trim(raw));
    if (lead) pending_space_ = true;
    if (!body.empty()) emit_spaced(body);
    if (trail) pending_space_ = true;
  }

  // Writes inline content, with the space that separated it from what came
  // before.
  void emit_spaced(std::string_view s) {
    if (s.empty()) return;
    // Must come before the space test: writing breaks starts a new line and clears the pending
    // space, so no line begins with a stray blank.
    flush_breaks();
    if (pending_space_ && !line_start_ && !out_.empty() && out_.back() != ' ') out_ += ' ';
    pending_space_ = false;
    emit(s);
  }

  void emit(std::string_view s) {
    if (s.empty()) return;
    flush_breaks();
    if (line_start_) {
      out_ += prefix_;
      line_start_ = false;
    }
    just_marked_ = false;
    newlines_ = 0;
    out_ += s;
  }

  // Text of a preformatted line: written even when empty, spaces kept.
  void emit_raw(std::string_view s) {
    flush_breaks();
    if (line_start_) {
      // A blank code line inside a quote gets ">" without the trailing space.
      out_ += s.empty() ? std::string(trim_right(prefix_)) : prefix_;
      line_start_ = false;
    }
    newlines_ = 0;
    out_ += s;
  }

  static std::string_view trim_right(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }

  // Only records the request. The larger of two requests wins, so a closing p and a closing div
  // together still give one blank line.
  void block_break(int n) {
    pending_space_ = false;
    if (inline_mode_) {
      pending_space_ = !out_.empty();
      return;
    }
    if (just_marked_ || out_.empty()) return;
    want_breaks_ = std::max(want_breaks_, n);
  }

  // Writes its newline at once, unlike block_break(). It counts in newlines_, so a later request
  // for two breaks adds only what is missing.
  void line_break() {
    if (inline_mode_) {
      pending_space_ = true;
      return;
    }
    flush_breaks();
    while (!out_.empty() && out_.back() == ' ' && !line_start_) out_.pop_back();
    out_ += '\n';
    ++newlines_;
    line_start_ = true;
    pending_space_ = false;
  }

  void flush_breaks() {
    // Starts from the newlines already written. Between two paragraphs of a quote it produces "a",
    // a line with just ">", and leaves the next "> " to emit().
    if (want_breaks_ == 0) return;
    while (!out_.empty() && out_.back() == ' ' && !line_start_) out_.pop_back();
    while (newlines_ < want_breaks_) {
      if (newlines_ > 0) out_ += trim_right(prefix_);
      out_ += '\n';
      ++newlines_;
    }
    want_breaks_ = 0;
    line_start_ = true;
    pending_space_ = false;
  }

  struct ListState {
    bool ordered;
    long next;
  };

  bool inline_mode_;
  std::string out_;
  // Written at the start of each line with content: one "> " for each open quote and spaces for
  // each open list item.
  std::string prefix_;
  std::vector<ListState> lists_;
  int want_breaks_ = 0;
  bool line_start_ = true;
  bool pending_space_ = false;
  bool just_marked_ = false;
  int newlines_ = 0;  // line ends since the last content written
};

}  // namespace

std::optional<std::string> HtmlConverter::convert(std::string_view html) const {
  GumboOptions options = kGumboDefaultOptions;
  // Declared before the tree so that it outlives it: Gumbo's nodes keep pointers into the buffer
  // they were parsed from.
  const std::string bounded = limit_nesting(html, kMaxParseDepth);
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&options, bounded.data(), bounded.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  // Nullopt means that no tree was built; a page without visible content gives an empty string
  // instead.
  if (!output || output->document == nullptr) return std::nullopt;
  Writer w(false);
  w.node(output->document, 0);
  return w.take();
}

const HtmlConverter& html_converter() {
  // Built on the first call and shared from then on; convert() keeps its working state in local
  // variables.
  static const HtmlConverter converter;
  return converter;
}

}  // namespace brelm::web_tools
