// Reading declared types from JSON held in memory.
//
// `ValueSource` reads a parsed `json::Value` (RPC arguments, frame
// payloads): an object presents its keys once each, in ascending byte
// order, so "duplicate field" cannot arise and, of several bad keys, the
// first in byte order is reported. An array with elements left over fails
// with "invalid length m, expected fewer elements in array"; enumerations
// are a string or a one-key object whose value is null; a union's tag must
// be a string.
//
// `ContentSource` reads a buffered `json::Content` (values looked at twice:
// tagged and untagged unions, session-log lines, MCP entries): input order
// with repeated keys kept. An array with elements left over fails with
// "invalid length m, expected k elements in sequence"; an unsigned key names
// a field by its position; a union's tag may also be a position ("variant
// index 0 <= i < n" when out of range) while an enumeration value may not
// (a bare integer is "string or map"), and a one-key enumeration object's
// value may be null or `{}`. Strings are moved out of the content
// when the source is told it may consume it.
//
// Neither adds a position to its errors; a reader over text that buffered
// the value adds its own on the way out. Both borrow the tree, which must
// outlive them and must not be changed by anyone else meanwhile.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/content.h"
#include "json/value.h"
#include "serde/error.h"
#include "serde/source.h"

namespace brelm::serde {

// One step of a path below a buffered value: a map key or a list index.
using PathStep = std::variant<std::monostate, std::string, size_t>;

// The steps as a path: keys joined by ".", indices as "[n]", a key that is
// not text as "?" ("content_blocks[0].text"); empty for none.
std::string path_text(const std::vector<PathStep>& steps);

namespace detail {

struct ValueTraits {
  using Node = json::Value;
  static constexpr bool kBuffered = false;
};
struct ContentTraits {
  using Node = json::Content;
  static constexpr bool kBuffered = true;
};

}  // namespace detail

template <class Traits>
class TreeSource {
 public:
  using Node = typename Traits::Node;
  struct Mark {};

  // `consume`: strings may be moved out of the tree (it is read once).
  explicit TreeSource(Node& root, NullText null_text = NullText::kNull,
                      bool consume = false)
      : cur_(&root), null_text_(null_text), consume_(consume) {}

  Result<Kind> peek();
  Mark mark() const { return {}; }
  Mark key_mark() const { return {}; }
  Error fail(const Mark&, Error e) const { return e; }
  std::string found() const;

  Result<bool> take_null();
  Result<bool> take_empty() { return false; }
  Result<bool> read_bool(std::string_view expected);
  Result<Integer> read_integer(std::string_view expected, bool is_signed = false);
  Result<double> read_float(std::string_view expected);
  Status read_string(std::string& out, std::string_view expected);
  Status skip();

  Status enter_map();
  Result<std::optional<Key>> next_key(bool text_only);
  Status enter_seq();
  Result<bool> next_element();
  Status finish_seq(uint64_t read);
  std::optional<size_t> size_hint() const;

  Result<EnumHead> begin_enum();
  Status end_enum(const EnumHead& head, bool unit);
  Result<EnumHead> read_tag();

  Result<json::Content> buffer();
  Result<json::Value> read_json();
  size_t depth_left() const { return 1024; }
  NullText null_text() const { return null_text_; }

  // Where reading stands below the root: the key or index of each
  // collection entered and not yet finished. After a failed read, the
  // failing value (or the record that lacks a field). A key that is not
  // text shows as an empty step.
  std::vector<PathStep> path() const;

  // A union read from a buffered copy of the value failed `steps` below
  // that value: kept beside the error (which is unchanged), for a caller
  // that names the failing member (buffered_below).
  template <class P>
  Error locate_buffered(const P&, const std::vector<PathStep>& steps, Error e) {
    below_ = Below{steps, e.message};
    return e;
  }
  // The steps below path() where `e` arose inside such a buffered read;
  // empty for any other error.
  std::vector<PathStep> buffered_below(const Error& e) const {
    return below_ && below_->message == e.message ? below_->steps : std::vector<PathStep>{};
  }

 private:
  struct Frame {
    Node* node;
    size_t next = 0;
    const Node* key = nullptr;  // the entry being read (maps only)
  };
  Result<Node*> current();
  static std::string describe(const Node& n, NullText t);

  struct Below {
    std::vector<PathStep> steps;
    std::string message;  // of the error they belong to
  };

  Node* cur_;  // the next value; nullptr once it has been read
  std::vector<Frame> stack_;
  std::optional<Below> below_;
  NullText null_text_;
  bool consume_;
};

using ValueSource = TreeSource<detail::ValueTraits>;
using ContentSource = TreeSource<detail::ContentTraits>;

extern template class TreeSource<detail::ValueTraits>;
extern template class TreeSource<detail::ContentTraits>;

}  // namespace brelm::serde
