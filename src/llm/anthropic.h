// The Anthropic messages wire format: the request body POSTed to
// "{base}/v1/messages" and the server-sent events of its streamed answer
// (thinking, prompt caching, the provider's web search and web fetch).
//
// translate() never fails on unexpected content (the result type is shared
// with the other translators); parse_event() never fails: members of the
// wrong type read as absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "json/value.h"
#include "llm/effort.h"
#include "llm/error.h"
#include "llm/request.h"
#include "llm/stream.h"
#include "protocol/message.h"
#include "protocol/web.h"

namespace brelm::llm::anthropic {

// How the body configures thinking.
enum class ThinkingMode : std::uint8_t {
  kFromEffort,     // the request made a reasoning choice: follow reasoning_effort
  kDisabled,       // no choice; the model offers an "off" level
  kMinimumBudget,  // no choice; the model has levels but no "off"
  kOmitted,        // no choice; the model is unknown or has no levels
};

inline constexpr std::uint32_t kThinkingBudget = 1024;

// The mode for a request against the route's models.
ThinkingMode choose_thinking_mode(const ModelList& models, const LlmRequest& request);

// {"type":"ephemeral"}, with "ttl" only when a ttl is configured.
json::Value cache_control(const std::optional<std::string>& ttl);

// The request body; keys of every object in ascending byte order.
// `request.reasoning_effort` already holds the wire value.
base::Result<json::Value, LlmError> translate(const LlmRequest& request,
                                              const std::optional<std::string>& cache_ttl,
                                              ThinkingMode mode, std::uint32_t thinking_budget,
                                              bool allow_unsigned_thinking);

// The same body as translate(), written out (its compact JSON, byte for
// byte) as pieces sent one after another: a tool result's text is shared
// with the conversation, not copied, and the messages' text is taken from
// and kept in `request.wire_cache` when there is one.
http::BodyPieces translate_pieces(const LlmRequest& request, const std::optional<std::string>& cache_ttl,
                                  ThinkingMode mode, std::uint32_t thinking_budget,
                                  bool allow_unsigned_thinking);

// The non-system messages as Anthropic message objects, in order. A message
// left without blocks (unsigned thinking that may not be replayed) is not
// sent.
json::Array translate_messages(const protocol::MessageList& messages,
                               bool allow_unsigned_thinking);

// The "web_search_result" entries of a provider search block, in order;
// other entries are skipped.
std::vector<protocol::WebSearchResultItem> web_search_result_blocks(const json::Array& entries);

// The page of a web fetch tool result block's content, or nothing when the
// content is no such page (it then reports an error).
std::optional<protocol::WebFetchResult> web_fetch_result_read(const json::Value& content);

// The first "error_code" in a result content (a JSON text in a string is
// decoded first; arrays are searched in order).
std::optional<std::string> find_error_code(const json::Value& content);

// What a stream keeps about provider-side tools between events.
struct ServerToolState {
  ToolAccumulator calls;
  std::map<std::uint32_t, protocol::message::ServerToolResult> results;
};

// Decodes the data of one event. The whole text is checked as JSON (failures
// carry the JSON reader's error), but only the top-level members that
// parse_event() reads are built ("index", "message", "usage", "delta",
// "content_block"); the rest is validated and skipped.
base::Result<json::Value, json::Error> decode_event(std::string_view data);

// The chunks of one event. Tool calls (client and provider side) and
// provider tool results come out at their block's "content_block_stop".
// `data` is consumed: text deltas are moved out of it rather than copied.
std::vector<StreamChunk> parse_event(std::string_view name, json::Value data,
                                     ToolAccumulator& tools, ServerToolState& state);

// decode_event() and parse_event() in one step: the same chunks, the same
// errors. The deltas that make up nearly all of a stream (text, thinking,
// signature and tool-input fragments with scalar members) are read straight
// off the tokens without building a tree; anything else takes the two steps.
base::Result<std::vector<StreamChunk>, json::Error> read_event(std::string_view name,
                                                               std::string_view data,
                                                               ToolAccumulator& tools,
                                                               ServerToolState& state);
// The same, appending the chunks to `out` (nothing on failure): a stream
// reuses one list for all its events.
base::Result<void, json::Error> read_event(std::string_view name, std::string_view data,
                                           ToolAccumulator& tools, ServerToolState& state,
                                           std::vector<StreamChunk>& out);

}  // namespace brelm::llm::anthropic
