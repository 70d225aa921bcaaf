// JSON writers into a caller's std::string.
//
// Writer streams members and elements in the caller's order (frames,
// session-log lines and state files are written in their declared order);
// commas and colons are put in for the caller. write_value() writes a Value
// with its objects in key order, write_content() a Content in input order.
//
// Layouts:
//   kCompact  no white space at all.
//   kPretty   two-space indentation, one member or element per line, ": "
//             after keys, "{}" and "[]" for empty containers, no final line
//             end:
//               {
//                 "a": [
//                   1,
//                   2
//                 ],
//                 "b": {}
//               }
//
// Strings are escaped only where JSON requires it: \" \\ \b \f \n \r \t and
// \u00xx (lower-case hex) for the other bytes below 0x20; everything else,
// non-ASCII UTF-8, 0x7F and '/' included, is copied as it is. Floats use
// FloatStyle::kJson (number.h); non-finite floats are written as null.
//
// The writer checks nothing: the caller pairs begin/end calls and puts a
// key before each member value. Not thread-safe; the buffer must outlive the
// writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "base/error.h"
#include "json/content.h"
#include "json/error.h"
#include "json/raw.h"
#include "json/value.h"

namespace brelm::json {

enum class Layout : uint8_t { kCompact, kPretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::kCompact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void write_null();
  void write_bool(bool b);
  void write_u64(uint64_t v);
  void write_i64(int64_t v);  // any sign
  void write_f64(double v);   // non-finite: null
  void write_string(std::string_view s);
  void write_value(const Value& v);
  void write_content(const Content& c);
  // Pre-encoded JSON text, copied as is (compact layout only).
  void write_raw(std::string_view json);
  // A checked value's text: copied as is in the compact layout; in the
  // pretty one laid out as the rest, its members in their order.
  void write_raw_json(const RawJson& r);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Layout layout_;
  bool has_value_ = false;   // the open container has a member already
  bool after_key_ = false;
  int indent_ = 0;
};

// Appends `s` as a quoted, escaped JSON string.
inline void append_quoted(std::string& out, std::string_view s) { base::append_json_string(out, s); }

// Compact and pretty texts of whole values.
std::string to_string(const Value& v, Layout layout = Layout::kCompact);
// The compact text of `v` in a string allocated once at its exact size
// (counted first): for large values, such as a model request, that are
// held while something else runs.
std::string to_string_exact(const Value& v);
// The size of the compact text of `v`.
std::size_t compact_size(const Value& v);
std::string to_string(const Content& c, Layout layout = Layout::kCompact);

// The compact text of the one JSON value that `text` holds: the same text
// as to_string(Content::parse(text)), members in input order, written
// token by token without building the tree (for streams of lines checked
// and re-written one by one). The parse error when `text` is not one value.
base::Result<std::string, Error> compact(std::string_view text);

}  // namespace brelm::json
