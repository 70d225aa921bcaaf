/*
 * Builds Content trees from JSON text, converts them to and from Value, and takes them apart.
 * parse() lets read() consume one value from a tokenizer and then insists that nothing follows.
 * read() keeps finished values on a flat stack and folds them into a container when it closes, and
 * the destructor flattens nested containers in a similar way, so deep nesting does not use up the
 * call stack in either. The conversions do recurse; their rvalue forms move strings out of the
 * source, the others copy.
 */
#include "json/content.h"

#include <iterator>

#include "json/writer.h"

namespace brelm::json {

namespace {

// Picks what the destructor must put on its stack: scalars and empty containers have nothing
// nested, so they can be destroyed in place.
bool has_children(const Content& c) {
  if (const Content::Seq* s = c.if_seq()) return !s->empty();
  if (const Content::Map* m = c.if_map()) return !m->empty();
  return false;
}

}  // namespace

Content::~Content() {
  // As Value's destructor: nested containers are taken apart on a heap
  // stack, never by recursion.
  Seq* seq = std::get_if<Seq>(&v_);
  Map* map = seq ? nullptr : std::get_if<Map>(&v_);
  // Also where recursion stops: a Seq or Map that was moved from is empty, so the shells left
  // behind by collect() return here.
  if ((seq == nullptr || seq->empty()) && (map == nullptr || map->empty())) return;
  std::vector<Content> stack;
  auto collect = [&stack](Content& c) {
    if (Seq* s = std::get_if<Seq>(&c.v_)) {
      for (Content& e : *s)
        if (has_children(e)) stack.push_back(std::move(e));
    } else if (Map* m = std::get_if<Map>(&c.v_)) {
      for (auto& kv : *m) {
        // Keys are checked as well as values, since a key may itself be a container.
        if (has_children(kv.first)) stack.push_back(std::move(kv.first));
        if (has_children(kv.second)) stack.push_back(std::move(kv.second));
      }
    }
  };
  collect(*this);
  while (!stack.empty()) {
    Content c = std::move(stack.back());
    stack.pop_back();
    // Afterwards c holds only scalars and empty containers, so destroying it goes just one level
    // down. For [[[1]]], the middle array is moved to the stack first, then the inner one from it,
    // and each dies on its own.
    collect(c);
  }
}

// Values of different kinds are unequal, so 1 as kU64 differs from 1.0 as kF64. A tree holding a
// NaN is not even equal to its own copy.
bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

std::string Content::dump() const { return to_string(*this, Layout::kCompact); }

base::Result<Content, Error> Content::parse(std::string_view text, TokenizerOptions options) {
  Tokenizer t(text, options);
  auto c = read(t);
  if (!c) return c;
  // read() stops right after the value, so trailing input as in "true x" is noticed only here.
  if (t.next() != Token::kEnd) return base::Fail(t.error());
  return c;
}

base::Result<Content, Error> Content::read(Tokenizer& t) {
  // One stack for everything; an object's entries lie on it as key, value,
  // key, value.
  std::vector<Content> stack;
  // Each entry is the stack size when a container opened, that is, the index of its first element.
  // For {"a":[1,2]} the frames are 0 and 1: the inner close folds slots 1 and 2 into one Seq,
  // leaving the key and that Seq for the outer close to pair up.
  std::vector<size_t> frames;
  for (;;) {
    switch (t.next()) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        frames.push_back(stack.size());
        continue;
      case Token::kKey:
        stack.emplace_back(t.take_string());
        continue;
      case Token::kString:
        stack.emplace_back(t.take_string());
        break;
      case Token::kU64:
        stack.emplace_back(t.u64());
        break;
      case Token::kI64:
        stack.emplace_back(t.i64());
        break;
      case Token::kF64:
        stack.emplace_back(t.f64());
        break;
      case Token::kBool:
        stack.emplace_back(t.boolean());
        break;
      case Token::kNull:
        stack.emplace_back();
        break;
      case Token::kEndArray: {
        // Relies on the tokenizer giving a closing token only for the container that is open;
        // back() on empty frames would be undefined.
        auto first = stack.begin() + static_cast<std::ptrdiff_t>(frames.back());
        frames.pop_back();
        Seq s(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
        stack.erase(first, stack.end());
        stack.emplace_back(std::move(s));
        break;
      }
      case Token::kEndObject: {
        const size_t start = frames.back();
        frames.pop_back();
        Map m;
        // Every entry takes two slots, key and value, hence half the count.
        m.reserve((stack.size() - start) / 2);
        for (size_t i = start; i + 1 < stack.size(); i += 2) {
          m.emplace_back(std::move(stack[i]), std::move(stack[i + 1]));
        }
        stack.resize(start);
        stack.emplace_back(std::move(m));
        break;
      }
      // A complete value returns before another token is asked for, so the end seen here means a
      // value is missing, as in empty text. The error is stored in the tokenizer first, so that
      // both report the same one.
      case Token::kEnd:
        t.fail(t.error_here(msg::kEofWhileParsingValue));
        return base::Fail(t.error());
      case Token::kError:
        return base::Fail(t.error());
    }
    // With no container open, the value just pushed is the whole result. No further token is read,
    // so the caller can go on from there.
    if (frames.empty()) return std::move(stack.back());
  }
}

Content Content::from_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Content();
    case Value::Kind::kBool: return Content(v.as_bool());
    case Value::Kind::kU64: return Content(v.as_u64());
    case Value::Kind::kI64: return Content(v.as_i64());
    case Value::Kind::kF64: return Content(v.as_f64());
    case Value::Kind::kString: return Content(std::string(v.as_text()));
    case Value::Kind::kArray: {
      Seq s;
      s.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) s.push_back(from_value(e));
      return Content(std::move(s));
    }
    case Value::Kind::kObject: {
      Map m;
      m.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) m.emplace_back(Content(k), from_value(e));
      return Content(std::move(m));
    }
  }
  return Content();
}

// Leaves v with moved-out strings, keys and elements, fit only to be assigned to or destroyed.
Content Content::from_value(Value&& v) {
  switch (v.kind()) {
    case Value::Kind::kString: return Content(std::move(v.as_string()));
    case Value::Kind::kArray: {
      Seq s;
      s.reserve(v.as_array().size());
      for (Value& e : v.as_array()) s.push_back(from_value(std::move(e)));
      return Content(std::move(s));
    }
    case Value::Kind::kObject: {
      Map m;
      m.reserve(v.as_object().size());
      for (auto& [k, e] : v.as_object()) m.emplace_back(Content(std::move(k)), from_value(std::move(e)));
      return Content(std::move(m));
    }
    // Null, booleans and numbers gain nothing from a move, so the copying overload handles them.
    default:
      return from_value(static_cast<const Value&>(v));
  }
}

// Converts a deep copy, so this value stays intact even on failure; use the rvalue form when it is
// no longer needed.
base::Result<Value, Error> Content::to_value() const& { return Content(*this).to_value(); }

// A failure can come after earlier elements were moved out, so the source must not be used again
// either way.
base::Result<Value, Error> Content::to_value() && {
  switch (kind()) {
    case Kind::kNull: return Value();
    case Kind::kBool: return Value(as_bool());
    case Kind::kU64: return Value(as_u64());
    case Kind::kI64: return Value(as_i64());
    case Kind::kF64: return Value(as_f64());
    case Kind::kString: return Value(std::move(as_string()));
    case Kind::kSeq: {
      Array a;
      a.reserve(as_seq().size());
      for (Content& e : as_seq()) {
        auto v = std::move(e).to_value();
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case Kind::kMap: {
      std::vector<Object::value_type> pairs;
      pairs.reserve(as_map().size());
      for (auto& [k, e] : as_map()) {
        // Checked before the value is converted, so a bad key is reported ahead of any error
        // inside its value.
        if (!k.is_string()) return base::Fail(Error(std::string(msg::kKeyMustBeAString)));
        auto v = std::move(e).to_value();
        if (!v) return v;
        pairs.emplace_back(std::move(k.as_string()), std::move(*v));
      }
      // The pairs are handed over in input order, which decides between repeated keys:
      // {"a":1,"a":2} becomes {"a":2}.
      return Value(Object::from_pairs(std::move(pairs)));
    }
  }
  return Value();
}

}  // namespace brelm::json
