/*
 * Turns Value and Content trees, or a stream of tokens, into JSON text appended to a caller's
 * string. Scalars and opening brackets first go through before_value(), which decides on comma and
 * line break from three shared fields: has_value_, after_key_ and indent_. The tree writers drive
 * the same begin, key and end calls from a stack on the heap, so each layout rule lives in one
 * place. compact_size() walks a tree without writing it and has to change together with the
 * compact output, because to_string_exact() reserves by its count.
 */
#include "json/writer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "json/number.h"
#include "json/tokenizer.h"

namespace brelm::json {

// Two spaces for each open container: at indent_ 2 this appends a line end and four spaces.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(indent_) * 2, ' ');
}

void Writer::before_value() {
  // key() has already put the comma, line break and colon, so the value follows directly. The flag
  // is used up here, or the next array element would lose its comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (layout_ == Layout::kCompact) {
    if (has_value_) out_.push_back(',');
  } else if (indent_ > 0) {
    if (has_value_) out_.push_back(',');
    newline_indent();
  }
}

void Writer::key(std::string_view name) {
  // has_value_ still describes the object here, not the coming value: it is false before the first
  // member and true once a member's value has been written.
  if (has_value_) out_.push_back(',');
  if (layout_ == Layout::kPretty) newline_indent();
  append_quoted(out_, name);
  if (layout_ == Layout::kPretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  ++indent_;
  // The outer container's flag need not be saved: an inner container is itself a value of the
  // outer one, so the flag is simply true again after the end call.
  has_value_ = false;
}

void Writer::end_object() {
  // The indent drops before the line break so that the bracket lines up with the line that opened
  // the container. With no member written there is no break, which gives "{}".
  --indent_;
  if (layout_ == Layout::kPretty && has_value_) newline_indent();
  out_.push_back('}');
  has_value_ = true;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  ++indent_;
  has_value_ = false;
}

void Writer::end_array() {
  --indent_;
  if (layout_ == Layout::kPretty && has_value_) newline_indent();
  out_.push_back(']');
  has_value_ = true;
}

void Writer::write_null() {
  before_value();
  out_ += "null";
  has_value_ = true;
}

void Writer::write_bool(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  has_value_ = true;
}

void Writer::write_u64(uint64_t v) {
  before_value();
  append_u64(out_, v);
  has_value_ = true;
}

void Writer::write_i64(int64_t v) {
  before_value();
  append_i64(out_, v);
  has_value_ = true;
}

void Writer::write_f64(double v) {
  before_value();
  append_double(out_, v, FloatStyle::kJson);
  has_value_ = true;
}

void Writer::write_string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  has_value_ = true;
}

void Writer::write_raw(std::string_view json) {
  before_value();
  out_.append(json);
  has_value_ = true;
}

void Writer::write_raw_json(const RawJson& r) {
  if (layout_ == Layout::kCompact) {
    write_raw(r.text());
    return;
  }
  // The text was checked; it fails to parse only when nested deeper than
  // the default limit, and is then copied as it is.
  auto c = Content::parse(r.text());
  if (c) {
    // Goes through this same writer, so the parsed members are indented from the current depth
    // rather than from column zero.
    write_content(*c);
  } else {
    write_raw(r.text());
  }
}

void Writer::write_value(const Value& root) {
  // An explicit stack of open containers: no recursion however deep.
  struct Frame {
    // Points into the caller's tree, which must stay unchanged until the write ends; `i` is the
    // next child to write.
    const Value* v;
    size_t i;
  };
  std::vector<Frame> frames;
  // Writes a scalar whole, but for a container only the opening bracket; the loop below writes its
  // children and closes it.
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull: write_null(); break;
      case Value::Kind::kBool: write_bool(v.as_bool()); break;
      case Value::Kind::kU64: write_u64(v.as_u64()); break;
      case Value::Kind::kI64: write_i64(v.as_i64()); break;
      case Value::Kind::kF64: write_f64(v.as_f64()); break;
      // as_text() reads shared bytes in place, where as_string() would make a std::string copy of
      // them.
      case Value::Kind::kString: write_string(v.as_text()); break;
      case Value::Kind::kArray:
        begin_array();
        frames.push_back({&v, 0});
        break;
      case Value::Kind::kObject:
        begin_object();
        frames.push_back({&v, 0});
        break;
    }
  };
  emit(root);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (const Array* a = f.v->if_array()) {
      if (f.i < a->size()) {
        // The index moves on before emit() runs, since emit() may grow `frames` and leave `f`
        // dangling. The element itself lives in the tree and is not affected.
        emit((*a)[f.i++]);
      } else {
        frames.pop_back();
        end_array();
      }
    } else {
      const auto& items = f.v->as_object().items();
      if (f.i < items.size()) {
        const auto& kv = items[f.i++];
        key(kv.first);
        emit(kv.second);
      } else {
        frames.pop_back();
        end_object();
      }
    }
  }
}

void Writer::write_content(const Content& root) {
  struct Frame {
    const Content* c;
    size_t i;
  };
  std::vector<Frame> frames;
  auto emit = [&](const Content& c) {
    switch (c.kind()) {
      case Content::Kind::kNull: write_null(); break;
      case Content::Kind::kBool: write_bool(c.as_bool()); break;
      case Content::Kind::kU64: write_u64(c.as_u64()); break;
      case Content::Kind::kI64: write_i64(c.as_i64()); break;
      case Content::Kind::kF64: write_f64(c.as_f64()); break;
      case Content::Kind::kString: write_string(c.as_string()); break;
      case Content::Kind::kSeq:
        begin_array();
        frames.push_back({&c, 0});
        break;
      case Content::Kind::kMap:
        begin_object();
        frames.push_back({&c, 0});
        break;
    }
  };
  emit(root);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (const Content::Seq* s = f.c->if_seq()) {
      if (f.i < s->size()) {
        emit((*s)[f.i++]);
      } else {
        frames.pop_back();
        end_array();
      }
    } else {
      const auto& m = f.c->as_map();
      if (f.i < m.size()) {
        const auto& kv = m[f.i++];
        // JSON keys must be strings, so a key of another kind is written as its compact text and
        // then quoted: the number 1 becomes "1".
        if (const std::string* k = kv.first.if_string()) {
          key(*k);
        } else {
          key(to_string(kv.first, Layout::kCompact));
        }
        emit(kv.second);
      } else {
        frames.pop_back();
        end_object();
      }
    }
  }
}

std::string to_string(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.write_value(v);
  return out;
}

// Adds up the sizes in any order, so a plain stack of pending values is enough. For {"a":[1,2]}: 2
// braces, 3 for the quoted key, 1 colon, 2 brackets, 1 comma and 2 digits make 11.
std::size_t compact_size(const Value& root) {
  std::size_t n = 0;
  std::string number;
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    switch (v.kind()) {
      case Value::Kind::kNull: n += 4; break;
      case Value::Kind::kBool: n += v.as_bool() ? 4 : 5; break;
      case Value::Kind::kU64:
      case Value::Kind::kI64:
      case Value::Kind::kF64:
        // Numbers are formatted with the writer's own functions and measured, so the count follows
        // their text exactly; the buffer is reused between numbers.
        number.clear();
        if (v.kind() == Value::Kind::kU64) {
          append_u64(number, v.as_u64());
        } else if (v.kind() == Value::Kind::kI64) {
          append_i64(number, v.as_i64());
        } else {
          append_double(number, v.as_f64(), FloatStyle::kJson);
        }
        n += number.size();
        break;
      case Value::Kind::kString: n += base::json_string_size(v.as_text()); break;
      case Value::Kind::kArray: {
        const Array& a = v.as_array();
        // One comma fewer than elements. The empty case is split off because size() - 1 would wrap
        // around at zero.
        n += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const Value& e : a) todo.push_back(&e);
        break;
      }
      case Value::Kind::kObject: {
        const auto& items = v.as_object().items();
        n += 2 + (items.empty() ? 0 : items.size() - 1);
        for (const auto& kv : items) {
          n += base::json_string_size(kv.first) + 1;
          todo.push_back(&kv.second);
        }
        break;
      }
    }
  }
  return n;
}

std::string to_string_exact(const Value& v) {
  std::string out;
  out.reserve(compact_size(v));
  Writer w(out, Layout::kCompact);
  w.write_value(v);
  return out;
}

std::string to_string(const Content& c, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.write_content(c);
  return out;
}

base::Result<std::string, Error> compact(std::string_view text) {
  Tokenizer t(text);
  std::string out;
  // A first estimate, not a limit: dropping white space shortens the text, but a number can grow,
  // as 1e21 is written 1e+21.
  out.reserve(text.size());
  Writer w(out);
  for (;;) {
    switch (t.next()) {
      case Token::kBeginObject: w.begin_object(); break;
      case Token::kEndObject: w.end_object(); break;
      case Token::kBeginArray: w.begin_array(); break;
      case Token::kEndArray: w.end_array(); break;
      case Token::kKey: w.key(t.string()); break;
      case Token::kString: w.write_string(t.string()); break;
      case Token::kU64: w.write_u64(t.u64()); break;
      case Token::kI64: w.write_i64(t.i64()); break;
      case Token::kF64: w.write_f64(t.f64()); break;
      case Token::kBool: w.write_bool(t.boolean()); break;
      case Token::kNull: w.write_null(); break;
      case Token::kEnd: return out;  // only after a whole value
      // What was written so far is dropped with `out`; the caller gets the error alone.
      case Token::kError: return base::Fail(t.error());
    }
  }
}

}  // namespace brelm::json
