// The event list of one YAML document, as libyaml's parser reports it.
//
// `parse` runs the parser over the whole text once and keeps the first
// document's node events in an array: each scalar and each alias is one
// event, each sequence and mapping two (start and end). Anchors are
// resolved by position: an alias event holds the index of the first event
// of the node it names, so a reader follows it by jumping there and never
// copies the subtree. Readers walk the array with a `Cursor` (cursor.h).
//
// The document rules of settings files are kept apart from the events so
// that a reader meets failures in document order:
//   - a text with no document (empty, comments only) holds one kEmpty event;
//   - a syntax error (or an alias to an unknown anchor) stops the array at
//     the last complete event; a reader that runs past it gets that error,
//     and `finish()` reports it even when the reader never got that far;
//   - a second document is noticed but not parsed; `finish()` reports it.
//
// A Document is immutable after `parse`; several cursors may read it at
// the same time from different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.h"

namespace brelm::yaml {

// Collections may be nested this many levels deep while they are read.
inline constexpr uint32_t kMaxDepth = 128;
// Nesting the parser accepts at all, read or skipped. libyaml's scanner
// does work proportional to the flow nesting for every token, so without
// a bound a small text of brackets costs quadratic time.
inline constexpr uint32_t kMaxParseDepth = 1024;
// Alias expansions allowed per event of the document.
inline constexpr uint64_t kAliasExpansionsPerEvent = 100;

enum class EventKind : uint8_t {
  kScalar,
  kAlias,
  kSequenceStart,
  kSequenceEnd,
  kMappingStart,
  kMappingEnd,
  kEmpty,  // the single node of a text without a document
};

enum class ScalarStyle : uint8_t {
  kPlain,
  kSingleQuoted,
  kDoubleQuoted,
  kLiteral,
  kFolded,
};

// The full forms of the core-schema tags as the parser reports them
// (`!!null` arrives as kTagNull).
inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

struct Event {
  EventKind kind = EventKind::kEmpty;
  ScalarStyle style = ScalarStyle::kPlain;  // scalars only
  bool flow = false;                        // collections written in flow style
  // kAlias: index of the first event of the anchored node.
  // k*Start: index of the matching end event (the array's size when the
  // text stops inside the collection).
  uint32_t link = 0;
  Mark mark;          // where the event starts
  std::string value;  // scalar text, quotes removed and escapes resolved
  // Explicit tag as the parser resolved it: "!read-only" for a local tag,
  // kTagInt for `!!int`, "!" for the non-specific tag. Empty: no tag.
  std::string tag;

  bool is_scalar() const { return kind == EventKind::kScalar; }
  bool is_plain() const { return kind == EventKind::kScalar && style == ScalarStyle::kPlain; }
  bool has_tag() const { return !tag.empty(); }
  // A tag written "!name" (not "!!", not the bare "!").
  bool has_local_tag() const {
    return tag.size() > 1 && tag[0] == '!' && tag[1] != '!';
  }
};

class Document {
 public:
  Document() = default;

  const std::vector<Event>& events() const { return events_; }
  // The alias budget: expansions may not exceed this many per document.
  uint64_t alias_budget() const { return kAliasExpansionsPerEvent * events_.size(); }

  // Why the event array stops early (syntax error or unknown anchor), if it
  // does. Reading past the last event reports this error.
  const std::optional<Error>& stop_error() const { return stop_error_; }
  // Whether the text goes on with a second document.
  bool has_second_document() const { return second_document_; }

  // The failures of the text that lie outside what a reader of the first
  // document's root node sees: the syntax error first, then a second
  // document. Call it after the root node was read successfully.
  Status finish() const;

 private:
  friend Document parse(std::string_view text);

  std::vector<Event> events_;
  std::optional<Error> stop_error_;
  bool second_document_ = false;
};

// Parses `text` (UTF-8) into the first document's events. Never fails by
// itself: failures are recorded in the document (see above).
Document parse(std::string_view text);

}  // namespace brelm::yaml
