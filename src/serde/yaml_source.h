// Reading declared types straight from a YAML document's events.
//
// No tree is built: records are filled while the cursor walks the events,
// values of unknown keys are skipped by walking over them (no alias is
// followed and no depth is counted there), aliases are followed by jumping
// to the anchored node. Errors carry the dotted key path of the failing
// node and its 1-based line and column; null reads "unit value" in them.
//
// Scalars follow the settings grammars: a string is any scalar, taken as
// its text; booleans and unsigned integers are plain scalars (or literal
// blocks tagged !!bool / !!int) in their fixed grammars; the optional null
// test takes empty, ~, null, Null and NULL (plain), or !!null with one of
// the null words. Enumerations are a scalar naming the variant, or a local
// tag naming it on an empty or null scalar; a mapping or a sequence without
// a local tag expects "a YAML tag starting with '!'".
//
//   auto doc = yaml::parse(text);
//   yaml::Cursor cur(doc);
//   serde::YamlSource src(cur);
//   SettingsYaml s;
//   if (auto st = serde::read(src, s); !st) ...   // st.error().display()
//   if (auto fin = doc.finish(); !fin) ...        // syntax error, 2nd doc
//
// Borrows the cursor (and through it the document) for its lifetime.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/content.h"
#include "serde/error.h"
#include "serde/source.h"
#include "serde/tree_source.h"
#include "yaml/cursor.h"
#include "yaml/document.h"
#include "yaml/value.h"
#include "yaml/value.h"

namespace brelm::serde {

class YamlSource {
 public:
  struct Mark {
    yaml::Mark at;
    size_t path_depth = 0;
  };

  explicit YamlSource(yaml::Cursor& cur) : cur_(cur) {}

  Result<Kind> peek();
  Mark mark();
  Error fail(const Mark& m, Error e) const;
  std::string found();

  Result<bool> take_null();
  Result<bool> take_empty();
  Result<bool> read_bool(std::string_view expected);
  Result<Integer> read_integer(std::string_view expected, bool is_signed = false);
  Result<double> read_float(std::string_view expected);
  Status read_string(std::string& out, std::string_view expected);
  Status skip();

  Status enter_map();
  Result<std::optional<Key>> next_key(bool text_only);
  // Where the key just returned by next_key() stands, with the path of its
  // mapping: unknown keys are reported there.
  Mark key_mark() const { return key_mark_; }
  Status enter_seq();
  Result<bool> next_element();
  Status finish_seq(uint64_t read);
  std::optional<size_t> size_hint() const { return std::nullopt; }

  Result<EnumHead> begin_enum();
  Status end_enum(const EnumHead& head, bool unit);
  Result<EnumHead> read_tag();

  // An owned copy of the next value with its plain scalars typed by the
  // core schema; a local tag anywhere inside fails, since buffered values
  // cannot carry one.
  Result<json::Content> buffer();

  // The next node read whole into a generic value (yaml/value.h): local
  // tags kept, aliases expanded, a key repeated in any mapping refused.
  // For readers that look at a section as a tree before mapping it.
  Result<yaml::Value> read_yaml_value();

  // The next node read whole into a generic YAML value (core-schema
  // scalars, tags kept, aliases expanded, a key repeated in one mapping
  // refused). For sections that are first taken as a generic value.
  Result<yaml::Value> read_yaml();

  // The cursor, for codecs that read a node twice (save a copy, read it as
  // a generic value, then read it again as records).
  yaml::Cursor& cursor() { return cur_; }

  // Values buffered from YAML and read back through a ContentSource (the
  // members of an internally tagged record) fail without a place; these
  // point such an error at the value itself. save() marks the node about to
  // be buffered; locate_buffered() follows the steps of the failed read
  // (ContentSource::path()) from that node as far as they lead and gives the
  // error that node's key path and position. The source is left spent.
  struct SavePoint;
  SavePoint save() const;
  Error locate_buffered(const SavePoint& p, const std::vector<PathStep>& steps, Error e);

  size_t depth_left() const { return cur_.remaining_depth(); }
  static constexpr NullText kNullText = NullText::kUnitValue;
  // Records are mappings only; a sequence is the wrong kind.
  static constexpr bool kRecordArrays = false;

 private:
  struct Frame {
    bool is_map = false;
    bool has_elem = false;  // a key or index of this frame is on the path
    size_t index = 0;
  };
  using PathElem = std::variant<std::string_view, size_t, std::monostate>;

 public:
  struct SavePoint {
    yaml::Cursor cursor;
    std::vector<Frame> frames;
    std::vector<PathElem> path;
  };

 private:
  bool find_step(const PathStep& step);

  Error here(Error e);  // at the current event, with the current path
  Error from_yaml(const yaml::Error& e) const;
  std::string path_string(size_t depth) const;
  std::string describe(const yaml::Event& ev) const;
  void pop_elem();

  yaml::Cursor& cur_;
  std::vector<Frame> frames_;
  std::vector<PathElem> path_;
  Mark key_mark_;
};

}  // namespace brelm::serde
