/*
 * Answers the mapper's questions about a YAML document by looking at the cursor's current event
 * and moving past it once it has been accepted, so a scalar of the wrong type is still current
 * when its error is built. Containers are entered with enter_map() or enter_seq() and then walked
 * with next_key() or next_element(); the call that meets the end also leaves the container and
 * drops its frame. frames_ mirrors the open containers and path_ holds at most one key or index
 * for each of them, and this is where errors get their key path. Failures found here go through
 * here() or fail(), those of the cursor through from_yaml().
 */
#include "serde/yaml_source.h"

#include "json/content.h"
#include "yaml/scalar.h"

namespace brelm::serde {

// Checks the class against the concept at compile time, so a method with a missing or changed
// signature is reported here and not deep inside the mapper's templates.
static_assert(Source<YamlSource>);

namespace {

// The empty text is not a null word. Callers that accept an empty plain scalar as null test for it
// separately, and that is why a bare `!!null` fails in take_null().
bool is_null_word(std::string_view t) {
  return t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Whether a scalar may be read as a value of core-schema type `tag`: a
// plain scalar, or a literal block scalar carrying that very tag.
bool typed_form(const yaml::Event& ev, std::string_view tag) {
  // Quoted scalars fail both tests, so '8080' is not a number and 'true' is not a boolean.
  return ev.is_plain() || (ev.style == yaml::ScalarStyle::kLiteral && ev.tag == tag);
}

}  // namespace

// The cursor's own failures carry the path below the point where this
// source handed it over; prefix ours.
Error YamlSource::from_yaml(const yaml::Error& e) const {
  Error out(e.message);
  std::string base = path_.empty() ? std::string() : path_string(path_.size());
  // The cursor writes its own root as ".", which must not end up in the middle of a joined path.
  std::string below = e.path == "." ? std::string() : e.path;
  if (!base.empty() && !below.empty()) {
    // An index attaches directly and a key takes a dot: base `mcp` with `servers` gives
    // `mcp.servers`, with `[1]` it gives `mcp[1]`. When both parts are empty the path stays unset.
    out.path = base + (below.front() == '[' ? "" : ".") + below;
  } else if (!base.empty() || !below.empty()) {
    out.path = base.empty() ? below : base;
  }
  if (e.mark) out.position = Position{e.mark->line, e.mark->column};
  return out;
}

Result<yaml::Value> YamlSource::read_yaml() {
  auto v = yaml::read_value(cur_);
  if (!v) return Fail(from_yaml(v.error()));
  return std::move(*v);
}

// Renders the first `depth` elements of the path. The keys `server` and `cors_allowed_origins`
// followed by index 1 give `server.cors_allowed_origins[1]`; a leading key takes no dot, and a key
// that has no text shows as `?`.
std::string YamlSource::path_string(size_t depth) const {
  if (depth == 0) return ".";
  std::string out;
  for (size_t i = 0; i < depth && i < path_.size(); ++i) {
    const PathElem& el = path_[i];
    if (auto* k = std::get_if<std::string_view>(&el)) {
      if (i) out.push_back('.');
      out += *k;
    } else if (auto* n = std::get_if<size_t>(&el)) {
      out.push_back('[');
      out += std::to_string(*n);
      out.push_back(']');
    } else {
      if (i) out.push_back('.');
      out.push_back('?');
    }
  }
  return out;
}

// A mark keeps the length of the path, not its text. It can be rendered later as long as the
// elements below that length are still the same, even if deeper ones have come and gone.
YamlSource::Mark YamlSource::mark() { return Mark{cur_.mark(), path_.size()}; }

Error YamlSource::fail(const Mark& m, Error e) const {
  e.locate(path_string(m.path_depth), Position{m.at.line, m.at.column});
  return e;
}

Error YamlSource::here(Error e) { return fail(mark(), std::move(e)); }

// Words the node for the "invalid type" messages by its resolved kind, so `yes` is reported as a
// string and `2.0` as a floating point. A scalar whose tag and text do not fit together is
// described as a string.
std::string YamlSource::describe(const yaml::Event& ev) const {
  switch (ev.kind) {
    case yaml::EventKind::kSequenceStart:
      return found_seq();
    case yaml::EventKind::kMappingStart:
      return found_map();
    case yaml::EventKind::kEmpty:
      return found_null(kNullText);
    case yaml::EventKind::kScalar: {
      auto r = yaml::resolve_scalar(ev);
      if (!r) return found_string(ev.value);
      switch (r->kind) {
        case yaml::ScalarKind::kNull: return found_null(kNullText);
        case yaml::ScalarKind::kBool: return found_bool(r->boolean);
        case yaml::ScalarKind::kUInt: return found_uint(r->uint);
        case yaml::ScalarKind::kInt: return found_int(r->sint);
        case yaml::ScalarKind::kFloat: return found_float(r->real);
        case yaml::ScalarKind::kString: return found_string(ev.value);
      }
      return found_string(ev.value);
    }
    default:
      return found_null(kNullText);
  }
}

Result<Kind> YamlSource::peek() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  switch (*k) {
    case yaml::NodeKind::kSequence: return Kind::kSeq;
    case yaml::NodeKind::kMapping: return Kind::kMap;
    case yaml::NodeKind::kEmpty: return Kind::kNull;
    case yaml::NodeKind::kScalar: {
      const yaml::Event& ev = cur_.event();
      // A local tag says nothing about the core-schema type, so the scalar is classed as text
      // without being resolved.
      if (ev.has_local_tag()) return Kind::kString;
      auto r = yaml::resolve_scalar(ev);
      if (!r) return Fail(here(Error(r.error().message)));
      switch (r->kind) {
        case yaml::ScalarKind::kNull: return Kind::kNull;
        case yaml::ScalarKind::kBool: return Kind::kBool;
        case yaml::ScalarKind::kUInt: return Kind::kUInt;
        case yaml::ScalarKind::kInt: return Kind::kInt;
        case yaml::ScalarKind::kFloat: return Kind::kFloat;
        case yaml::ScalarKind::kString: return Kind::kString;
      }
      return Kind::kString;
    }
    default:
      return Fail(here(Error("expected a value")));
  }
}

// Used while another error is being built, so a failing cursor or the end of a container is worded
// as null and raises no second error.
std::string YamlSource::found() {
  auto k = cur_.peek();
  if (!k || *k == yaml::NodeKind::kEnd) return found_null(kNullText);
  return describe(cur_.event());
}

// False means "not null" and leaves the node in place for the reader of the actual value. `!json
// ~` takes that way: its tag is not the null tag, so the enumeration reader still gets to see it.
Result<bool> YamlSource::take_null() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEmpty) {
    cur_.next();
    return true;
  }
  if (*k != yaml::NodeKind::kScalar) return false;
  const yaml::Event& ev = cur_.event();
  if (!ev.is_plain()) return false;
  if (ev.has_tag()) {
    // Another tag outweighs the null word: `!!str null` goes on to be read as the text "null".
    if (ev.tag != yaml::kTagNull) return false;
    if (!is_null_word(ev.value)) {
      return Fail(here(invalid_value(found_string(ev.value), "null")));
    }
    cur_.next();
    return true;
  }
  if (ev.value.empty() || is_null_word(ev.value)) {
    cur_.next();
    return true;
  }
  return false;
}

// Narrower than take_null(): `~`, `null` and a quoted '' are not empty here. This lets `motd:`
// fall back to its default while `motd: ~` is read as the text "~".
Result<bool> YamlSource::take_empty() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEmpty ||
      (*k == yaml::NodeKind::kScalar && cur_.event().is_plain() &&
       cur_.event().value.empty())) {
    cur_.next();
    return true;
  }
  return false;
}

Result<bool> YamlSource::read_bool(std::string_view expected) {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar) {
    const yaml::Event& ev = cur_.event();
    if (typed_form(ev, yaml::kTagBool)) {
      if (auto b = yaml::parse_yaml_bool(ev.value)) {
        cur_.next();
        return *b;
      }
    }
    return Fail(here(invalid_type(describe(ev), expected)));
  }
  return Fail(here(invalid_type(found(), expected)));
}

// Only the grammar and the sign are checked here, not the width of the target: 70000 for a u16 is
// returned as it is, and the caller refuses it as an invalid value.
Result<Integer> YamlSource::read_integer(std::string_view expected, bool is_signed) {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar) {
    const yaml::Event& ev = cur_.event();
    if (typed_form(ev, yaml::kTagInt)) {
      if (is_signed) {
        if (auto v = yaml::parse_yaml_int(ev.value)) {
          cur_.next();
          // Negative zero falls through to the unsigned form. For other negatives the subtraction
          // from zero comes before the cast, so magnitude 3 becomes -3.
          if (v->negative && v->magnitude != 0) {
            return Integer{true, 0, static_cast<int64_t>(0 - v->magnitude)};
          }
          return Integer{false, v->magnitude, 0};
        }
      } else if (auto v = yaml::parse_yaml_uint(ev.value)) {
        cur_.next();
        return Integer{false, *v, 0};
      }
    }
    return Fail(here(invalid_type(describe(ev), expected)));
  }
  return Fail(here(invalid_type(found(), expected)));
}

Result<double> YamlSource::read_float(std::string_view expected) {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar && cur_.event().is_plain()) {
    const yaml::Event& ev = cur_.event();
    if (auto f = yaml::parse_yaml_float(ev.value)) {
      cur_.next();
      return *f;
    }
    // Whole numbers are accepted for a float too, including forms that the float grammar does not
    // take. Magnitudes above 2^53 may be rounded by the conversion.
    if (auto i = yaml::parse_yaml_int(ev.value)) {
      cur_.next();
      double d = static_cast<double>(i->magnitude);
      return i->negative ? -d : d;
    }
  }
  return Fail(here(invalid_type(found(), expected)));
}

Status YamlSource::read_string(std::string& out, std::string_view expected) {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar) {
    // Neither style nor tag is looked at: `127` becomes "127" and `~` becomes "~". A caller that
    // wants null to mean absent has to ask take_null() first.
    out = cur_.event().value;
    cur_.next();
    return {};
  }
  return Fail(here(invalid_type(found(), expected)));
}

Status YamlSource::skip() {
  // The raw peek shows an alias as itself; peek() would jump to the anchored node and the skip
  // would start from there.
  auto k = cur_.peek_raw();
  if (!k) return Fail(from_yaml(k.error()));
  cur_.skip();
  return {};
}

Status YamlSource::enter_map() {
  auto m = cur_.enter();
  if (!m) return Fail(from_yaml(m.error()).locate(path_string(path_.size()), std::nullopt));
  // Pushed only after the cursor has entered, so that frames and open containers stay in step.
  // next_key() removes the frame when it reaches the end of the mapping.
  frames_.push_back(Frame{true, false, 0});
  return {};
}

YamlSource::SavePoint YamlSource::save() const { return SavePoint{cur_, frames_, path_}; }

// Moves from the current node to the entry `step` names; false when the
// node has no such entry.
bool YamlSource::find_step(const PathStep& step) {
  auto k = cur_.peek();
  if (!k) return false;
  if (const auto* key = std::get_if<std::string>(&step)) {
    if (*k != yaml::NodeKind::kMapping || !enter_map()) return false;
    for (;;) {
      auto next = next_key(true);
      if (!next || !*next) return false;
      // The cursor now stands on the value and its key is on the path, so a mark taken by the
      // caller describes the value.
      if ((*next)->text == *key) return true;
      if (!skip()) return false;
    }
  }
  if (const auto* index = std::get_if<size_t>(&step)) {
    if (*k != yaml::NodeKind::kSequence || !enter_seq()) return false;
    for (size_t i = 0;; ++i) {
      auto more = next_element();
      if (!more || !*more) return false;
      if (i == *index) return true;
      if (!skip()) return false;
    }
  }
  return false;
}

Error YamlSource::locate_buffered(const SavePoint& p, const std::vector<PathStep>& steps,
                                  Error e) {
  // cur_ is a reference, so this rewinds the caller's cursor as well. Frames and path have to go
  // back with it, or the path would not match the node.
  cur_ = p.cursor;
  frames_ = p.frames;
  path_ = p.path;
  Mark at = mark();
  for (const PathStep& step : steps) {
    // A failed step may already have moved the cursor into the container, but `at` still holds the
    // last node reached, and the path elements it counts are unchanged.
    if (!find_step(step)) break;
    at = mark();
  }
  return fail(at, std::move(e));
}

Status YamlSource::enter_seq() {
  auto m = cur_.enter();
  if (!m) return Fail(from_yaml(m.error()).locate(path_string(path_.size()), std::nullopt));
  frames_.push_back(Frame{false, false, 0});
  return {};
}

// Needs an open frame. The flag keeps the first call in a container from removing an element that
// belongs to the parent.
void YamlSource::pop_elem() {
  Frame& f = frames_.back();
  if (f.has_elem) {
    path_.pop_back();
    f.has_elem = false;
  }
}

// The previous key stays on the path until this call, so errors raised while its value is read
// name it. Repeated keys are returned like any others; refusing them is left to the caller.
Result<std::optional<Key>> YamlSource::next_key(bool /*text_only*/) {
  pop_elem();
  auto k = cur_.peek_raw();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEnd) {
    cur_.leave();
    frames_.pop_back();
    return std::optional<Key>();
  }
  // Taken after the old key is popped and before the new one is pushed, so the path is that of the
  // mapping. It also precedes the following of an alias, so the position is that of the alias and
  // not of its anchor.
  key_mark_ = Mark{cur_.mark(), path_.size()};
  if (*k == yaml::NodeKind::kAlias) {
    auto f = cur_.peek();
    if (!f) return Fail(from_yaml(f.error()));
    k = f;
  }
  if (*k == yaml::NodeKind::kScalar) {
    // Both the path and the returned key hold this view after the cursor has moved on, which works
    // because the text belongs to the document.
    std::string_view text = cur_.event().value;  // owned by the document
    cur_.next();
    path_.push_back(text);
    frames_.back().has_elem = true;
    return std::optional<Key>(Key{text, std::nullopt});
  }
  return Fail(fail(key_mark_, invalid_type(found(), "field identifier")));
}

Result<bool> YamlSource::next_element() {
  pop_elem();
  // Only the end matters here, so an alias is left for the element's reader to follow.
  auto k = cur_.peek_raw();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEnd) {
    cur_.leave();
    frames_.pop_back();
    return false;
  }
  Frame& f = frames_.back();
  path_.push_back(f.index++);
  f.has_elem = true;
  return true;
}

// Ends a sequence of which the caller has taken `read` elements, and must come before
// next_element() has reported the end, since that already drops the frame. With 2 read and 4
// present, the error gives length 4 and stands at the third element.
Status YamlSource::finish_seq(uint64_t read) {
  pop_elem();
  uint64_t total = read;
  std::optional<Mark> first_extra;
  for (;;) {
    auto k = cur_.peek_raw();
    if (!k) return Fail(from_yaml(k.error()));
    if (*k == yaml::NodeKind::kEnd) break;
    if (!first_extra) first_extra = mark();
    cur_.skip();
    ++total;
  }
  cur_.leave();
  frames_.pop_back();
  if (first_extra) {
    return Fail(fail(*first_extra, invalid_length(total, elements_in_sequence(read))));
  }
  return {};
}

Result<EnumHead> YamlSource::begin_enum() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEmpty) {
    cur_.next();
    return EnumHead{EnumHead::Form::kName, "", 0, false};
  }
  const yaml::Event& ev = cur_.event();
  if (ev.has_local_tag() || ev.tag == "!") {
    std::string_view tag = ev.tag;
    // The node is not consumed: its content is still to be read by the variant or by end_enum().
    // `!json` gives the name `json`, while a lone `!` is kept whole.
    return EnumHead{EnumHead::Form::kTagged, tag.size() > 1 ? tag.substr(1) : tag, 0};
  }
  if (*k == yaml::NodeKind::kScalar) {
    std::string_view name = ev.value;
    cur_.next();
    return EnumHead{EnumHead::Form::kName, name, 0};
  }
  return Fail(here(invalid_type(describe(ev), "a YAML tag starting with '!'")));
}

// A plain name was consumed by begin_enum(), and a variant with content has read it by now, so
// only a tagged unit variant has something left to check. `!json` and `!json ~` pass; `!json ''`
// fails because a quoted text is not null.
Status YamlSource::end_enum(const EnumHead& head, bool unit) {
  if (head.form != EnumHead::Form::kTagged || !unit) return {};
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar) {
    const yaml::Event& ev = cur_.event();
    if (unit && ev.is_plain() && (ev.value.empty() || is_null_word(ev.value))) {
      cur_.next();
      return {};
    }
    return Fail(here(invalid_value(found_string(ev.value), "null")));
  }
  return Fail(here(invalid_type(describe(cur_.event()), "null")));
}

Result<EnumHead> YamlSource::read_tag() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kScalar) {
    const yaml::Event& ev = cur_.event();
    // A tag on the tag value is dropped: `transport: !stdio stdio`.
    bool text = true;
    // Quoted and block scalars are text whatever they contain. A plain one must resolve to a
    // string, so `type: 1` is refused while `type: '1'` is a name.
    if (ev.is_plain()) {
      if (ev.has_local_tag()) {
        text = yaml::resolve_plain(ev.value).kind == yaml::ScalarKind::kString;
      } else {
        auto r = yaml::resolve_scalar(ev);
        text = r && r->kind == yaml::ScalarKind::kString;
      }
    }
    if (text) {
      std::string_view name = ev.value;
      cur_.next();
      return EnumHead{EnumHead::Form::kName, name, 0};
    }
    return Fail(here(invalid_type(describe(ev), "variant identifier")));
  }
  return Fail(here(invalid_type(found(), "variant identifier")));
}

}  // namespace brelm::serde

namespace brelm::serde {

// Copies the node by calling itself for every item, key and value. It goes through the same frames
// and path as the streaming readers, so a failure deep inside still carries its full key path.
Result<json::Content> YamlSource::buffer() {
  auto k = cur_.peek();
  if (!k) return Fail(from_yaml(k.error()));
  if (*k == yaml::NodeKind::kEmpty) {
    cur_.next();
    return json::Content();
  }
  if (*k == yaml::NodeKind::kEnd) return Fail(here(Error("expected a value")));
  const yaml::Event& ev = cur_.event();
  // Buffered values have no room for a local tag; they would lose it.
  if (ev.has_local_tag()) return Fail(here(untagged_enum_input()));
  if (*k == yaml::NodeKind::kScalar) {
    auto r = yaml::resolve_scalar(ev);
    if (!r) return Fail(here(Error(r.error().message)));
    json::Content out;
    switch (r->kind) {
      case yaml::ScalarKind::kNull: break;
      case yaml::ScalarKind::kBool: out = json::Content(r->boolean); break;
      case yaml::ScalarKind::kUInt: out = json::Content(r->uint); break;
      case yaml::ScalarKind::kInt: out = json::Content(r->sint); break;
      case yaml::ScalarKind::kFloat: out = json::Content(r->real); break;
      case yaml::ScalarKind::kString: out = json::Content(ev.value); break;
    }
    cur_.next();
    return out;
  }
  if (*k == yaml::NodeKind::kSequence) {
    if (auto st = enter_seq(); !st) return Fail(std::move(st).error());
    json::Content::Seq items;
    for (;;) {
      auto more = next_element();
      if (!more) return Fail(std::move(more).error());
      if (!*more) break;
      auto item = buffer();
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return json::Content(std::move(items));
  }
  // A mapping: keys of any kind are kept as they are.
  if (auto st = enter_map(); !st) return Fail(std::move(st).error());
  json::Content::Map pairs;
  for (;;) {
    // next_key() accepts scalar keys only and returns them as text, so the mapping is walked by
    // hand here. The key `1` stays an integer, and a repeated key is kept as a further pair.
    pop_elem();
    auto kk = cur_.peek_raw();
    if (!kk) return Fail(from_yaml(kk.error()));
    if (*kk == yaml::NodeKind::kEnd) {
      cur_.leave();
      frames_.pop_back();
      break;
    }
    std::optional<std::string_view> text;
    // Noted before buffer() moves past the key. A key given as an alias or a container has no text
    // at this point and appears as `?` in the path.
    if (*kk == yaml::NodeKind::kScalar) text = std::string_view(cur_.event().value);
    auto key = buffer();
    if (!key) return key;
    if (text) {
      // The key goes on the path only after it has been buffered, so a failure in the key is
      // reported at the mapping and one in the value under the key.
      path_.push_back(*text);
    } else {
      path_.push_back(std::monostate{});
    }
    frames_.back().has_elem = true;
    auto value = buffer();
    if (!value) return value;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return json::Content(std::move(pairs));
}

Result<yaml::Value> YamlSource::read_yaml_value() {
  auto v = yaml::read_value(cur_);
  if (!v) {
    Error e = from_yaml(v.error());
    // No position is handed over here, so the error's line and column come from the mark of the
    // cursor's own error.
    e.locate(path_string(path_.size()), std::nullopt);
    return Fail(std::move(e));
  }
  return std::move(*v);
}

}  // namespace brelm::serde
