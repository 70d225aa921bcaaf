/*
 * Runs libyaml over a text once and copies the first document's node events into a flat array
 * linked by index: a collection start to its end, an alias to its anchored node. Parser owns
 * libyaml's state and lends out one event at a time, so parse copies what it needs before asking
 * for the next. A failure ends the array early and is stored in the Document, where Cursor meets
 * it on running past the last event and finish reports it after a successful read.
 */
#include "yaml/document.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace brelm::yaml {
namespace {

// libyaml counts lines and columns from 0, messages from 1.
Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// Line and column (in code points) of a byte offset, for reader errors,
// which libyaml reports by offset only.
Mark mark_of_offset(std::string_view text, size_t offset) {
  Mark m;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      // UTF-8 continuation bytes have the form 10xxxxxx and do not advance the column, so a
      // two-byte character counts once. For "a: \xff" the offset is 3, and the three bytes before
      // it lead to column 4.
      m.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

Error syntax_error(const yaml_parser_t& p, std::string_view text) {
  std::string msg;
  Mark at;
  if (p.error == YAML_READER_ERROR) {
    msg = p.problem ? p.problem : "invalid input";
    at = mark_of_offset(text, p.problem_offset);
  } else if (p.error == YAML_MEMORY_ERROR) {
    msg = "out of memory";
    at = to_mark(p.mark);
  } else {
    // Context and problem are joined, as in "while parsing a flow sequence, did not find expected
    // ',' or ']'"; either may be null.
    if (p.context) {
      msg = p.context;
      msg += ", ";
    }
    msg += p.problem ? p.problem : "syntax error";
    at = to_mark(p.problem_mark);
  }
  return Error(ErrorKind::kSyntax, std::move(msg), at);
}

// Owns a parser and the event being looked at.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // Setting the encoding stops libyaml from detecting one by a byte order mark. The input is
      // not copied, so the text must outlive the parser.
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    clear();
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses the next event into event(); false on error.
  bool next() {
    // Frees the previous event, so pointers taken from event() are valid only until this call.
    // After a failed parse has_event_ stays false and nothing is freed twice.
    clear();
    if (!ok_) return false;
    if (!yaml_parser_parse(&parser_, &event_)) return false;
    has_event_ = true;
    return true;
  }
  yaml_event_t& event() { return event_; }
  Error error() const {
    if (!ok_) return Error(ErrorKind::kSyntax, "out of memory", Mark{});
    return syntax_error(parser_, text_);
  }

 private:
  void clear() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool has_event_ = false;
};

std::string cstr(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

}  // namespace

std::string Error::display() const {
  std::string out;
  if (!path.empty() && path != ".") {
    out = path;
    out += ": ";
  }
  out += message;
  if (mark) {
    out += " at line ";
    out += std::to_string(mark->line);
    out += " column ";
    out += std::to_string(mark->column);
  }
  return out;
}

Status Document::finish() const {
  // At most one of the two failures is set, because parse returns as soon as it stops and looks
  // for a second document last.
  if (stop_error_) return base::Fail(*stop_error_);
  if (second_document_) {
    return base::Fail(Error(ErrorKind::kMultipleDocuments, std::string(kMultipleDocumentsMessage)));
  }
  return {};
}

Document parse(std::string_view text) {
  Document doc;
  auto& events = doc.events_;
  Parser p(text);
  // Start indices of the collections still open.
  std::vector<uint32_t> open;
  std::unordered_map<std::string, uint32_t> anchors;
  // Growing the array in steps costs more than the parse of a small text;
  // a YAML text holds about one event per four bytes or fewer. The bound
  // keeps the reservation of a huge text modest; beyond it, doubling is
  // cheap relative to the parse.
  events.reserve(std::min<size_t>(text.size() / 4 + 4, size_t{1} << 18));

  // Collections still open get the array's size as their link, which tells Cursor::skip that no
  // end event exists.
  auto stop = [&](Error e) {
    doc.stop_error_ = std::move(e);
    for (uint32_t start : open) events[start].link = static_cast<uint32_t>(events.size());
  };

  // Stream start, then the first document start (or the stream end).
  if (!p.next()) return stop(p.error()), doc;
  if (!p.next()) return stop(p.error()), doc;
  // The stream ended with no document start. A bare "---" does not come here; it yields an empty
  // plain scalar.
  if (p.event().type == YAML_STREAM_END_EVENT) {
    Event e;
    e.kind = EventKind::kEmpty;
    // A text without a document holds one empty node at its start.
    e.mark = Mark{};
    events.push_back(std::move(e));
    return doc;
  }

  bool in_document = true;
  while (in_document) {
    if (!p.next()) return stop(p.error()), doc;
    yaml_event_t& ev = p.event();
    Event e;
    e.mark = to_mark(ev.start_mark);
    const yaml_char_t* anchor = nullptr;
    switch (ev.type) {
      case YAML_SCALAR_EVENT: {
        e.kind = EventKind::kScalar;
        e.style = to_style(ev.data.scalar.style);
        // The length is passed on because an escape in double quotes can put a NUL byte inside the
        // text.
        e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        e.tag = cstr(ev.data.scalar.tag);
        anchor = ev.data.scalar.anchor;
        break;
      }
      case YAML_ALIAS_EVENT: {
        e.kind = EventKind::kAlias;
        // Only anchors already seen are found, and a name defined twice means its latest
        // definition so far. The failing alias itself is not added to the array.
        auto it = anchors.find(cstr(ev.data.alias.anchor));
        if (it == anchors.end()) {
          return stop(Error(ErrorKind::kUnknownAnchor, std::string(kUnknownAnchorMessage), e.mark)),
                 doc;
        }
        e.link = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        e.kind = EventKind::kSequenceStart;
        e.flow = ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        e.tag = cstr(ev.data.sequence_start.tag);
        anchor = ev.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        e.kind = EventKind::kMappingStart;
        e.flow = ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        e.tag = cstr(ev.data.mapping_start.tag);
        anchor = ev.data.mapping_start.anchor;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        e.kind = ev.type == YAML_SEQUENCE_END_EVENT ? EventKind::kSequenceEnd
                                                    : EventKind::kMappingEnd;
        if (!open.empty()) {
          // The end event is pushed further down, so the current size is the index it will get. In
          // "a: [1]" the sequence starts at 2, holds "1" at 3 and gets link 4.
          events[open.back()].link = static_cast<uint32_t>(events.size());
          open.pop_back();
        }
        break;
      case YAML_DOCUMENT_END_EVENT:
        in_document = false;
        continue;
      default:
        continue;
    }
    // Indices are 32 bits wide, and Cursor computes link + 1; this bound keeps that sum from
    // wrapping to 0.
    if (events.size() >= UINT32_MAX - 1) {
      return stop(Error(ErrorKind::kSyntax, "document too large", e.mark)), doc;
    }
    uint32_t index = static_cast<uint32_t>(events.size());
    // A collection's anchor is registered at its start, so an alias inside it can name it: "&a
    // [*a]" gives an alias at 1 that links to 0. Readers of such a loop are stopped by the depth
    // limit.
    if (anchor) anchors[cstr(anchor)] = index;
    if (e.kind == EventKind::kSequenceStart || e.kind == EventKind::kMappingStart) {
      // open holds the enclosing levels, so the 1025th nested start fails. Below a root mapping
      // that is the 1024th bracket; after "unknown: " it stands at column 1033.
      if (open.size() >= kMaxParseDepth) {
        return stop(Error(ErrorKind::kRecursionLimit, std::string(kRecursionLimitMessage), e.mark)),
               doc;
      }
      open.push_back(index);
    }
    events.push_back(std::move(e));
  }

  // Is there a second document? Only its start is looked at.
  if (!p.next()) return stop(p.error()), doc;
  // Parsing ends at this start event, so a syntax error further inside the second document goes
  // unnoticed.
  if (p.event().type == YAML_DOCUMENT_START_EVENT) doc.second_document_ = true;
  return doc;
}

}  // namespace brelm::yaml
