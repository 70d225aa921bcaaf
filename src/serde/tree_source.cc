/*
 * Walks a JSON tree in memory as a series of typed reads, with one body for both node types and
 * `if constexpr` where they differ. cur_ points at the value to read next and is cleared once that
 * value is taken; stack_ holds a frame per container entered through enter_map or enter_seq,
 * counting the children handed out. A caller enters a container, asks next_key or next_element for
 * a child, which sets cur_, and reads or skips it before asking again. Running out of children
 * pops the frame, as does finish_seq.
 */
#include "serde/tree_source.h"

#include <optional>
#include <utility>

namespace brelm::serde {

// Checked here at compile time, so a change to the Source concept or to TreeSource's signatures
// fails in this file rather than inside some reader template.
static_assert(Source<ValueSource>);
static_assert(Source<ContentSource>);

namespace {

// Both trees order their kinds as serde::Kind does.
template <class Node>
Kind kind_of(const Node& n) {
  // The cast is unchecked: reordering the kinds in one of the enums alone would mislabel nodes
  // without a compile error.
  return static_cast<Kind>(static_cast<uint8_t>(n.kind()));
}

// The node must be a container, since whatever is not an array is taken for an object. size_hint
// tests the kind first; finish_seq passes a node that was entered.
template <class Node>
size_t child_count(Node& n) {
  if constexpr (std::is_same_v<Node, json::Value>) {
    return n.is_array() ? n.as_array().size() : n.as_object().size();
  } else {
    return n.is_seq() ? n.as_seq().size() : n.as_map().size();
  }
}

// A string node's bytes without a copy (a Value's string may share them).
template <class Node>
std::string_view text_of(const Node& n) {
  if constexpr (std::is_same_v<Node, json::Value>) {
    return n.as_text();
  } else {
    return n.as_string();
  }
}

// A variant identifier read from a node: a name (a string) or, in buffered
// input, a position (an unsigned integer). `object` tells whether it was
// the key of a one-key map.
template <bool kBuffered, class Node>
std::optional<EnumHead> identifier_head(const Node& n, bool object) {
  if (n.is_string()) return EnumHead{EnumHead::Form::kName, text_of(n), 0, object};
  // Chosen by the caller rather than by the node type: read_tag passes its Traits' value,
  // begin_enum passes false even for Content.
  if constexpr (kBuffered) {
    if (n.is_u64()) return EnumHead{EnumHead::Form::kIndex, {}, n.as_u64(), object};
  }
  return std::nullopt;
}

}  // namespace

template <class Traits>
std::string TreeSource<Traits>::describe(const Node& n, NullText t) {
  switch (kind_of(n)) {
    case Kind::kNull: return found_null(t);
    case Kind::kBool: return found_bool(n.as_bool());
    case Kind::kUInt: return found_uint(n.as_u64());
    case Kind::kInt: return found_int(n.as_i64());
    case Kind::kFloat: return found_float(n.as_f64());
    case Kind::kString: return found_string(text_of(n));
    case Kind::kSeq: return found_seq();
    case Kind::kMap: return found_map();
  }
  // Reached only if the cast in kind_of gave a value outside the listed kinds.
  return found_map();
}

// Fails when the value was already taken, or when no child has been asked for since entering a
// container. The pointer returned stays usable after the caller clears cur_, as the readers below
// do.
template <class Traits>
Result<typename TreeSource<Traits>::Node*> TreeSource<Traits>::current() {
  if (cur_ == nullptr) return Fail(Error("expected value"));
  return cur_;
}

template <class Traits>
Result<Kind> TreeSource<Traits>::peek() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  return kind_of(**c);
}

// Must run before cur_ is cleared: afterwards it reports a null whatever the value was.
template <class Traits>
std::string TreeSource<Traits>::found() const {
  return cur_ ? describe(*cur_, null_text_) : found_null(null_text_);
}

template <class Traits>
Result<bool> TreeSource<Traits>::take_null() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  if ((*c)->is_null()) {
    cur_ = nullptr;
    return true;
  }
  // cur_ stays set, so the caller can still read the value or, as read_alternative does, name it
  // in an error.
  return false;
}

template <class Traits>
Result<bool> TreeSource<Traits>::read_bool(std::string_view expected) {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  if (!(*c)->is_bool()) return Fail(invalid_type(found(), expected));
  cur_ = nullptr;
  return (*c)->as_bool();
}

// The first member of the result says which of the other two holds the number: false for the
// unsigned one, true for the signed one. Floats are refused, even whole ones such as 2.0.
template <class Traits>
Result<Integer> TreeSource<Traits>::read_integer(std::string_view expected, bool) {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  Node& n = **c;
  if (n.is_u64()) {
    cur_ = nullptr;
    return Integer{false, n.as_u64(), 0};
  }
  if (n.is_i64()) {
    cur_ = nullptr;
    return Integer{true, 0, n.as_i64()};
  }
  return Fail(invalid_type(found(), expected));
}

template <class Traits>
Result<double> TreeSource<Traits>::read_float(std::string_view expected) {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  Node& n = **c;
  double v;
  if (n.is_f64()) {
    v = n.as_f64();
  } else if (n.is_u64()) {
    // Integers are accepted as floats, but a double is exact only up to 2^53: 9007199254740993
    // reads as 9007199254740992.
    v = static_cast<double>(n.as_u64());
  } else if (n.is_i64()) {
    v = static_cast<double>(n.as_i64());
  } else {
    return Fail(invalid_type(found(), expected));
  }
  cur_ = nullptr;
  return v;
}

template <class Traits>
Status TreeSource<Traits>::read_string(std::string& out, std::string_view expected) {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  if (!(*c)->is_string()) return Fail(invalid_type(found(), expected));
  if (consume_) {
    // Leaves the node's string moved-from, so a consuming source must not read the same node
    // again.
    out = std::move((*c)->as_string());
  } else {
    out = text_of(**c);
  }
  cur_ = nullptr;
  return {};
}

// Drops the whole subtree without visiting it, so nothing inside is checked.
template <class Traits>
Status TreeSource<Traits>::skip() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  cur_ = nullptr;
  return {};
}

// The node's kind is not checked here; callers peek first. The frame starts at 0 children handed
// out, which path takes to mean that nothing has been read yet.
template <class Traits>
Status TreeSource<Traits>::enter_map() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  stack_.push_back(Frame{*c, 0});
  cur_ = nullptr;
  return {};
}

template <class Traits>
Status TreeSource<Traits>::enter_seq() {
  return enter_map();
}

// Answers for the container about to be entered; right after entering it, cur_ is null and there
// is no hint.
template <class Traits>
std::optional<size_t> TreeSource<Traits>::size_hint() const {
  if (cur_ && (kind_of(*cur_) == Kind::kSeq || kind_of(*cur_) == Kind::kMap)) {
    return child_count(*cur_);
  }
  return std::nullopt;
}

template <class Traits>
Result<std::optional<Key>> TreeSource<Traits>::next_key(bool text_only) {
  Frame& f = stack_.back();
  if constexpr (Traits::kBuffered) {
    auto& map = f.node->as_map();
    if (f.next == map.size()) {
      // The frame goes with the end of the map, so a record found to lack a field afterwards is
      // located by path at the record itself, not at its last key.
      stack_.pop_back();
      return std::optional<Key>();
    }
    auto& [k, v] = map[f.next++];
    cur_ = &v;
    // Set before the key's kind is checked, so path can show the key that is refused.
    f.key = &k;
    if (k.is_string()) return std::optional<Key>(Key{k.as_string(), std::nullopt});
    if (k.is_u64() && !text_only) {
      return std::optional<Key>(Key{{}, k.as_u64()});
    }
    return Fail(invalid_type(describe(k, null_text_),
                             text_only ? "a string" : "field identifier"));
  } else {
    auto& obj = f.node->as_object();
    if (f.next == obj.size()) {
      stack_.pop_back();
      return std::optional<Key>();
    }
    auto& [k, v] = *(obj.begin() + static_cast<std::ptrdiff_t>(f.next++));
    cur_ = &v;
    return std::optional<Key>(Key{k, std::nullopt});
  }
}

// A dot goes only before a key that has something in front of it: the steps "a", 0, "b" give
// "a[0].b", and 2, "x" give "[2].x".
std::string path_text(const std::vector<PathStep>& steps) {
  std::string out;
  for (const PathStep& step : steps) {
    if (const auto* index = std::get_if<size_t>(&step)) {
      out += "[" + std::to_string(*index) + "]";
      continue;
    }
    if (!out.empty()) out.push_back('.');
    const auto* key = std::get_if<std::string>(&step);
    out += key != nullptr ? *key : "?";
  }
  return out;
}

template <class Traits>
std::vector<PathStep> TreeSource<Traits>::path() const {
  std::vector<PathStep> out;
  for (const Frame& f : stack_) {
    if (f.next == 0) break;  // entered, nothing read yet
    const bool is_map = [&] {
      if constexpr (Traits::kBuffered) {
        return f.node->is_map();
      } else {
        return f.node->is_object();
      }
    }();
    if (!is_map) {
      // next counts children handed out, so the current one is next - 1: with the third element
      // being read, next is 3 and the step is 2.
      out.emplace_back(f.next - 1);
    } else if constexpr (Traits::kBuffered) {
      if (f.key && f.key->is_string()) {
        out.emplace_back(std::string(f.key->as_string()));
      } else {
        out.emplace_back(std::monostate{});
      }
    } else {
      out.emplace_back(std::string((f.node->as_object().begin() +
                                    static_cast<std::ptrdiff_t>(f.next - 1))->first));
    }
  }
  return out;
}

template <class Traits>
Result<bool> TreeSource<Traits>::next_element() {
  Frame& f = stack_.back();
  Node* item = nullptr;
  if constexpr (Traits::kBuffered) {
    auto& seq = f.node->as_seq();
    if (f.next < seq.size()) item = &seq[f.next++];
  } else {
    auto& arr = f.node->as_array();
    if (f.next < arr.size()) item = &arr[f.next++];
  }
  if (!item) {
    stack_.pop_back();
    return false;
  }
  cur_ = item;
  return true;
}

// For a reader that stops after a fixed number of elements. It pops the frame itself, so it must
// not follow a next_element that returned false, which has already popped it. In read_adjacent_as,
// an array of three has next 2 and total 3 after the tag and content, and fails with length 3.
template <class Traits>
Status TreeSource<Traits>::finish_seq(uint64_t read) {
  Frame f = stack_.back();
  stack_.pop_back();
  size_t total = child_count(*f.node);
  if (f.next >= total) return {};
  if constexpr (Traits::kBuffered) {
    return Fail(invalid_length(total, elements_in_sequence(read)));
  } else {
    return Fail(invalid_length(total, "fewer elements in array"));
  }
}

// A string is taken whole. For a one-key map, cur_ is left on the entry's value for the caller to
// read, and end_enum closes the pair.
template <class Traits>
Result<EnumHead> TreeSource<Traits>::begin_enum() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  Node& n = **c;
  // A value names its variant by text only: a position is how a union's
  // tag may be given, never an enumeration value (`"role":2` is refused).
  if (auto head = identifier_head</*kBuffered=*/false>(n, false)) {
    cur_ = nullptr;
    return *head;
  }
  if constexpr (Traits::kBuffered) {
    if (n.is_map()) {
      auto& map = n.as_map();
      if (map.size() != 1) return Fail(invalid_value(found_map(), "map with a single key"));
      auto& [k, v] = map[0];
      // No frame is pushed, so there is none to pop in end_enum, and path gains no step for the
      // variant's name.
      cur_ = &v;
      if (auto head = identifier_head<false>(k, true)) return *head;
      return Fail(invalid_type(describe(k, null_text_), "variant identifier"));
    }
  } else {
    if (n.is_object()) {
      auto& obj = n.as_object();
      if (obj.size() != 1) return Fail(invalid_value(found_map(), "map with a single key"));
      auto& [k, v] = *obj.begin();
      cur_ = &v;
      return EnumHead{EnumHead::Form::kName, k, 0, true};
    }
  }
  return Fail(invalid_type(found(), "string or map"));
}

template <class Traits>
Status TreeSource<Traits>::end_enum(const EnumHead& head, bool unit) {
  // Nothing is left to check for a plain string, nor for a variant with fields, whose value the
  // caller has read by now.
  if (!head.object || !unit) return {};
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  Node& v = **c;
  bool ok = v.is_null();
  if constexpr (Traits::kBuffered) {
    ok = ok || (v.is_map() && v.as_map().empty());
  }
  if (!ok) return Fail(invalid_type(found(), "unit"));
  cur_ = nullptr;
  return {};
}

template <class Traits>
Result<EnumHead> TreeSource<Traits>::read_tag() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  if (auto head = identifier_head<Traits::kBuffered>(**c, false)) {
    cur_ = nullptr;
    return *head;
  }
  return Fail(invalid_type(found(), "variant identifier"));
}

template <class Traits>
Result<json::Content> TreeSource<Traits>::buffer() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  cur_ = nullptr;
  if constexpr (Traits::kBuffered) {
    // Moves the entire subtree out. read_untagged_as builds its sources with consume off because
    // every trial reads the same content.
    if (consume_) return std::move(**c);
    return json::Content(**c);
  } else {
    return json::Content::from_value(**c);
  }
}

template <class Traits>
Result<json::Value> TreeSource<Traits>::read_json() {
  auto c = current();
  if (!c) return Fail(std::move(c).error());
  // Cleared before the conversion, so unlike a type mismatch above, a failed conversion leaves no
  // current value; path still works, as it uses the frames alone.
  cur_ = nullptr;
  if constexpr (Traits::kBuffered) {
    auto v = consume_ ? std::move(**c).to_value() : (**c).to_value();
    if (!v) return Fail(Error(v.error().message));
    return std::move(*v);
  } else {
    if (consume_) return std::move(**c);
    return json::Value(**c);
  }
}

// The header declares these two `extern`, so other files link against the code generated here.
// They must stay below the member definitions, since only members defined by this point are
// instantiated.
template class TreeSource<detail::ValueTraits>;
template class TreeSource<detail::ContentTraits>;

}  // namespace brelm::serde
