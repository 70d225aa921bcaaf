// The OpenAI responses wire format: the body POSTed to "{base}/responses"
// (instructions apart from the history, typed input items, replayed
// reasoning items, web search as a provider tool) and the events of its
// streamed answer.
//
// translate() never fails (the result type is shared with the other
// translators); parse_event() never fails: members of the wrong type read
// as absent.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "json/value.h"
#include "llm/error.h"
#include "llm/request.h"
#include "llm/stream.h"
#include "protocol/message.h"

namespace brelm::llm::openai_responses {

// The body; keys of every object in ascending byte order.
// `request.reasoning_effort` already holds the wire value.
base::Result<json::Value, LlmError> translate(const LlmRequest& request);

// The same body as translate(), written out (its compact JSON, byte for
// byte) as pieces sent one after another: a tool result's output is
// shared with the conversation, not copied, and the messages' text is
// taken from and kept in `request.wire_cache` when there is one.
http::BodyPieces translate_pieces(const LlmRequest& request);

// The non-system messages as input items, in order.
json::Array responses_input_items(const protocol::MessageList& messages, bool store);

// One "output_text" item per text block of an assistant message, its
// citations as "url_citation" annotations.
json::Array text_citations_write(const protocol::Message& message);

// The detail of a "response.failed" error value: "msg (code c)", "(code c)",
// "msg" or "no detail".
std::string failure_detail(const json::Value& error);

// What a stream remembers so that each web search call and its result are
// handed on once, however often the provider repeats the item.
struct ResponsesStreamState {
  std::set<std::string, std::less<>> emitted_server_calls;
  std::set<std::string, std::less<>> emitted_server_results;
};

StreamChunk::Usage responses_usage_read(const json::Value& usage);

std::vector<StreamChunk> parse_event(std::string_view name, const json::Value& data,
                                     ToolAccumulator& tools, ResponsesStreamState& state);

// One event's data decoded and parsed: parse_event()'s chunks, or the
// stream's failure: "failed to parse SSE data: {}" for data that is not
// JSON, "response.failed: {}" (failure_detail) for a failed response that
// carries an error. The deltas that make up nearly all of a stream (text,
// reasoning, arguments) are read straight off the tokens without building
// a tree; everything else is parsed whole. Lone surrogate halves are
// allowed (surrogates.h).
base::Result<std::vector<StreamChunk>, LlmError> read_event(std::string_view name,
                                                            std::string_view data,
                                                            ToolAccumulator& tools,
                                                            ResponsesStreamState& state);
// The same, appending the chunks to `out` (nothing on failure): a stream
// reuses one list for all its events.
base::Result<void, LlmError> read_event(std::string_view name, std::string_view data,
                                        ToolAccumulator& tools, ResponsesStreamState& state,
                                        std::vector<StreamChunk>& out);

}  // namespace brelm::llm::openai_responses
