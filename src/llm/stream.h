// The streamed answer of a model call: StreamChunk items handed to the
// caller one at a time, in production order, and the ToolAccumulator that
// assembles streamed tool-call fragments into whole calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/message.h"
#include "protocol/web.h"

namespace brelm::llm {

enum class FinishReason : std::uint8_t { kStop, kMaxTokens, kToolCalls, kContentFilter, kPaused, kError };

// The session-log text: "stop", "max_tokens", "tool_calls", "content_filter",
// "paused", "error".
std::string_view finish_reason_text(FinishReason reason);

struct StreamChunk {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Arguments of a streamed call that were not one JSON value: the text as
  // the model sent it and the parser's complaint ("<message> at line L
  // column C"). The call then carries {} as its arguments.
  struct InvalidArguments {
    std::string text;
    std::string error;
    friend bool operator==(const InvalidArguments&, const InvalidArguments&) = default;
  };
  struct ToolCall {
    protocol::message::ToolCall call;
    std::optional<InvalidArguments> invalid_arguments;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ServerToolCall {
    protocol::message::ServerToolCall call;
    friend bool operator==(const ServerToolCall&, const ServerToolCall&) = default;
  };
  struct ServerToolResult {
    protocol::message::ServerToolResult result;
    friend bool operator==(const ServerToolResult&, const ServerToolResult&) = default;
  };
  struct Reasoning {
    std::string text;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  struct ReasoningSignature {
    std::string signature;
    friend bool operator==(const ReasoningSignature&, const ReasoningSignature&) = default;
  };
  struct ReasoningId {
    std::string id;
    friend bool operator==(const ReasoningId&, const ReasoningId&) = default;
  };
  struct ReasoningEncrypted {
    std::string content;
    friend bool operator==(const ReasoningEncrypted&, const ReasoningEncrypted&) = default;
  };
  // A whole block of thinking the provider encrypted, its data as sent.
  struct ReasoningRedacted {
    std::string data;
    friend bool operator==(const ReasoningRedacted&, const ReasoningRedacted&) = default;
  };
  struct Citation {
    protocol::TextCitation citation;
    friend bool operator==(const Citation&, const Citation&) = default;
  };
  // Counters a provider did not report are 0.
  struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_read_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
    std::uint32_t reasoning_tokens = 0;
    std::uint32_t web_search_requests = 0;
    std::uint32_t web_fetch_requests = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct Finish {
    FinishReason reason = FinishReason::kStop;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // A note for the model after leaked tool-call markup was removed. A
  // replaceable note gives way to a later one of the same answer: markup
  // in the thinking matters less than markup in the answer's text.
  struct HealingNotice {
    std::string message;
    bool in_reasoning = false;
    bool replaceable = false;
    friend bool operator==(const HealingNotice&, const HealingNotice&) = default;
  };

  using Value = std::variant<Text, ToolCall, ServerToolCall, ServerToolResult, Reasoning,
                             ReasoningSignature, ReasoningId, ReasoningEncrypted, ReasoningRedacted,
                             Citation, Usage, Finish, HealingNotice>;
  Value value;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  StreamChunk(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // One line for tests and debug logs: `text "hi"`, `tool_call c1 f {"a":1}`,
  // `usage 10/5 cache 0/0 reasoning 0 web 0/0`, `finish tool_calls`.
  std::string describe() const;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// Collects the fragments of streamed tool calls per call index.
// One accumulator belongs to one stream call and is used from its task only.
class ToolAccumulator {
 public:
  // Creates the call of `index` when new; a given id or name replaces the
  // call's (also with an empty text); the fragment is appended.
  void add_delta(std::uint32_t index, std::optional<std::string_view> id,
                 std::optional<std::string_view> name, std::string_view fragment);
  // Removes and builds the call of `index`; nothing when there is none.
  std::optional<StreamChunk::ToolCall> finish_one(std::uint32_t index);
  // Builds every pending call in ascending index order and empties the
  // accumulator.
  std::vector<StreamChunk::ToolCall> finish();
  bool has_pending() const { return !pending_.empty(); }
  bool has_call(std::uint32_t index) const { return pending_.contains(index); }

 private:
  struct Pending {
    std::string id;
    std::string name;
    std::string arguments;
  };
  static StreamChunk::ToolCall build(Pending p);
  std::map<std::uint32_t, Pending> pending_;
};

// A finished call from its parts. The arguments: the empty text gives {};
// one JSON value with only white space after it gives that value; anything
// else gives {} with the text and the parser's message kept as the call's
// invalid_arguments, and a warning naming the call and the start of the
// text (so that a cut-off call is told as such, not run with {}).
StreamChunk::ToolCall finished_tool_call(std::string id, std::string name,
                                         std::string_view arguments);

}  // namespace brelm::llm
