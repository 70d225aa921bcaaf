// The mapper source that reads session-log lines straight from their text.
//
// A log line is read once, front to back, without building a tree: values
// are pulled from a json::Tokenizer and strings copied once, into the
// record. What the reader accepts and the texts of its errors are those of
// the buffered source (serde::ContentSource), because a log line is judged
// by the same rules whether it arrives as text (replay, `trace`) or was
// buffered by a reader first:
//   - errors carry no position, except syntax errors of the text itself;
//   - an enumeration is a string or an object with exactly one key whose
//     value is null or `{}` (a bare integer is refused with "string or map");
//   - a union's tag may also be the variant's position;
//   - an array with elements left over fails with
//     "invalid length m, expected k elements in sequence".
//
// Borrows the tokenizer (and its input) for its lifetime; one reader, one
// thread.
#pragma once

#include <optional>
#include <string>

#include "json/content.h"
#include "json/tokenizer.h"
#include "json/value.h"
#include "protocol/content.h"
#include "protocol/message.h"
#include "serde/error.h"
#include "serde/source.h"
#include "serde/union.h"

namespace brelm::session_log::internal {

class LineSource {
 public:
  struct Mark {};
  static constexpr serde::NullText kNullText = serde::NullText::kNull;

  explicit LineSource(json::Tokenizer& t, bool direct_unions = false,
                      bool text_blocks_only = false)
      : t_(t), direct_unions_(direct_unions), text_blocks_only_(text_blocks_only) {}

  // Message blocks are read straight from the text instead of from a
  // buffered copy. The values are the same; only the first fault met in a
  // faulty block may differ, so a line that fails this way is read again
  // without it, for the buffered reader's error text.
  bool reads_unions_directly() const { return direct_unions_; }

  // A skimmed read (read_log_entry_skimmed): message blocks other than
  // text ones are passed over.
  bool text_blocks_only() const { return text_blocks_only_; }
  // Passes over the message block that comes next when it is an object
  // whose first member names a type other than text, and says so; any
  // other block is left unread (false).
  serde::Result<bool> skip_unless_text_block();

  serde::Result<serde::Kind> peek();
  Mark mark() const { return {}; }
  Mark key_mark() const { return {}; }
  serde::Error fail(const Mark&, serde::Error e) const { return e; }
  std::string found();

  serde::Result<bool> take_null();
  serde::Result<bool> take_empty() { return false; }
  serde::Result<bool> read_bool(std::string_view expected);
  serde::Result<serde::Integer> read_integer(std::string_view expected, bool is_signed = false);
  serde::Result<double> read_float(std::string_view expected);
  serde::Status read_string(std::string& out, std::string_view expected);
  serde::Status skip();

  serde::Status enter_map();
  serde::Result<std::optional<serde::Key>> next_key(bool text_only);
  serde::Status enter_seq();
  serde::Result<bool> next_element();
  serde::Status finish_seq(uint64_t read);
  std::optional<size_t> size_hint() const { return std::nullopt; }

  serde::Result<serde::EnumHead> begin_enum();
  serde::Status end_enum(const serde::EnumHead& head, bool unit);
  serde::Result<serde::EnumHead> read_tag();

  serde::Result<json::Content> buffer();
  serde::Result<json::Value> read_json();
  size_t depth_left() const { return static_cast<size_t>(t_.max_depth() - t_.depth()); }
  serde::NullText null_text() const { return kNullText; }

  // After the line's object: only white space may follow.
  serde::Status finish();

  // The tokenizer's own failure, with its position.
  serde::Error syntax_error() const;

 private:
  serde::Result<json::Token> peek_token();
  serde::Error type_error(std::string_view expected) { return serde::invalid_type(found(), expected); }

  json::Tokenizer& t_;
  const bool direct_unions_;
  const bool text_blocks_only_;
  // The one-key object of an enumeration, held from begin_enum() to
  // end_enum(); the head's name points into it.
  std::optional<json::Content> enum_object_;
};

}  // namespace brelm::session_log::internal

// The unions a log line holds are read by one instantiation each, compiled
// once in line_unions.cc rather than in every source that reads kinds:
// message blocks, queued content and message sources.
//
// Message blocks are read from a buffered copy for every other source (see
// protocol/message.h); a line source reads them straight from the text
// when it was asked to.
namespace brelm::serde {
template <>
Status Codec<protocol::message::ContentBlock>::read<session_log::internal::LineSource>(
    session_log::internal::LineSource& s, protocol::message::ContentBlock& out);
extern template Status read_union(session_log::internal::LineSource& s,
                                  protocol::content::ContentBlock& out);
extern template Status read_union(session_log::internal::LineSource& s,
                                  protocol::source::MessageSource& out);
// The mapper's generic record and union readers over the line source, also
// compiled once in line_unions.cc.
BRELM_SERDE_RECORD_READERS(extern, session_log::internal::LineSource);
BRELM_SERDE_UNION_READERS(extern, session_log::internal::LineSource);
}  // namespace brelm::serde
