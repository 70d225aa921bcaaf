// DSML: the tag markup some models (DeepSeek) write into their answer when
// they should have used the tool-calling interface. Tags look like
// `<|DSML|invoke name="read_file">` (bars may be full-width, a few blanks
// are tolerated around the parts).
//
// This file holds the pieces of the DSML healer:
// - the tag-head test and the tag reader (TagLexer, usable on a growing text
//   without lexing it again from the start);
// - parse_region(): a complete markup region to tool calls;
// - heal_region(): the chunks that replace a region (tool calls and/or a
//   note for the model);
// - DsmlScanner: one channel (answer text or reasoning) of a stream, which
//   passes plain text on as early as is safe, holds back what could still
//   become markup, and cuts markup regions out. Code spans and fenced code
//   blocks are never read as markup.
//
// Everything here is pure apart from log lines and the random ids of healed
// calls; a scanner belongs to one model call and one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "llm/stream.h"

namespace brelm::llm::markup {

enum class MarkupChannel : std::uint8_t { kText, kReasoning };

// "Text" or "Reasoning", as logged.
std::string_view channel_name(MarkupChannel channel);

// The notes that replace removed markup (addressed to the model).
inline constexpr std::string_view kTextNote =
    "Tool call failed: your previous response wrote a tool call as text markup instead of using "
    "the tool-calling interface, and the markup was malformed, so no tool ran and the markup was "
    "removed from your response. If you still need the tool, call it now through the "
    "tool-calling interface (do not write tool-call markup as text); otherwise answer in plain "
    "prose.";
inline constexpr std::string_view kReasoningNote =
    "Tool call not executed: your previous response wrote a tool call inside its thinking, where "
    "tool calls are never executed, and it was removed. If you still need the tool, call it now "
    "through the tool-calling interface after you finish thinking; otherwise answer in plain "
    "prose.";

namespace dsml {

enum class TagName : std::uint8_t { kToolCalls, kFunctionCalls, kInvoke, kParameter };

struct Tag {
  TagName name = TagName::kInvoke;
  bool closing = false;       // "</|DSML|..."
  bool self_closing = false;  // ".../>"
  std::vector<std::pair<std::string, std::string>> attributes;  // in written order
  std::size_t start = 0;  // offset of "<"
  std::size_t end = 0;    // offset just after ">"

  bool is_container() const {
    return name == TagName::kToolCalls || name == TagName::kFunctionCalls;
  }
  // The value of the first attribute called `key`.
  const std::string* attribute(std::string_view key) const;
};

enum class HeadOutcome : std::uint8_t { kTag, kNotTag, kUndecided };

struct HeadResult {
  HeadOutcome outcome = HeadOutcome::kNotTag;
  TagName name = TagName::kInvoke;
  bool closing = false;
  std::size_t name_end = 0;  // offset just after the name (for kTag)
};

// Tests whether a tag head starts at `pos` (which holds "<"). kUndecided:
// the text ends before the test could decide.
HeadResult test_tag_head(std::string_view text, std::size_t pos);

// Reads the tags of a text that only ever grows at its end. feed() resumes
// where the previous call stopped, so lexing a text delivered in n pieces
// costs about as much as lexing it once; the tags are the same as for the
// whole text. A tag head that is still undecided, or a tag whose ">" has
// not arrived, stops the lexer (incomplete()) until more text comes.
class TagLexer {
 public:
  // `text` must start with the text of the previous calls.
  void feed(std::string_view text);
  const std::vector<Tag>& tags() const { return tags_; }
  bool incomplete() const { return incomplete_; }

 private:
  std::vector<Tag> tags_;
  std::size_t pos_ = 0;  // where the next "<" is searched for
  bool incomplete_ = false;
  // A head was recognised at pos_ and its ">" is searched from here.
  std::optional<HeadResult> open_head_;
  std::size_t close_search_ = 0;
  bool in_quote_ = false;
};

// All tags of `text` at once.
TagLexer lex_tags(std::string_view text);

struct ParsedCall {
  std::string name;
  json::Value arguments;  // an object
  friend bool operator==(const ParsedCall&, const ParsedCall&) = default;
};

struct ParsedRegion {
  std::vector<ParsedCall> calls;  // in the order of their "invoke" tags
  bool malformed = false;
  friend bool operator==(const ParsedRegion&, const ParsedRegion&) = default;
};

// Reads the tool calls of one complete markup region. Broken calls are
// dropped and set `malformed`.
ParsedRegion parse_region(std::string_view region);

// The chunks that replace a region: in the answer text its calls (ids
// "dsml_" + 32 hex digits) and a note when it had no call or was malformed;
// in the reasoning only the note (calls written while thinking never run).
std::vector<StreamChunk> heal_region(std::string_view region, MarkupChannel channel);

// One channel of a stream. push() takes the next delta and returns the
// chunks to hand on; `final` (set once, at the end of the stream, with an
// empty delta) emits everything still held.
class DsmlScanner {
 public:
  explicit DsmlScanner(MarkupChannel channel) : channel_(channel) {}
  std::vector<StreamChunk> push(std::string_view delta, bool final);

 private:
  // Each returns true when the caller should go on with the other mode.
  bool run_block(bool final, std::vector<StreamChunk>& out);
  bool run_plain(bool final, std::vector<StreamChunk>& out);
  void final_flush(std::vector<StreamChunk>& out);
  void end_block(std::size_t end, std::vector<StreamChunk>& out);
  void emit(std::string text, std::vector<StreamChunk>& out) const;

  MarkupChannel channel_;
  std::string buffer_;      // plain text not yet emitted
  std::size_t scanned_ = 0;  // bytes of buffer_ whose code-span state is applied
  bool at_line_start_ = true;  // buffer_ begins a line (not the rest of an emitted one)
  std::optional<std::string> block_;
  TagLexer lexer_;          // over *block_
  std::size_t walk_ = 0;    // next tag of lexer_ to walk
  std::uint32_t calls_ = 0;
  std::uint32_t invokes_ = 0;
  std::uint64_t backticks_ = 0;
  bool in_fence_ = false;
  bool in_code_ = false;
};

}  // namespace dsml
}  // namespace brelm::llm::markup
