// The OpenAI chat-completions wire format, spoken by OpenAI, OpenRouter,
// DeepSeek, Ollama, LM Studio and other compatible servers.
//
// translate() turns a request into the body to POST to "{base}/chat/completions";
// parse_chunk() turns one decoded stream chunk into StreamChunks. Neither
// fails on unexpected shapes: what the API cannot carry is flattened to text
// or dropped (server tools, with a warning), and members of the wrong type
// are skipped where they occur.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "json/value.h"
#include "llm/error.h"
#include "llm/request.h"
#include "llm/stream.h"

namespace brelm::llm::openai_completions {

// The request body: keys of every object in ascending byte order, a
// streamed answer that ends with a usage record. `request.reasoning_effort`
// already holds the wire value. `zai_thinking` sends the "thinking" object
// of zai-style servers; `send_prompt_cache_key` off keeps the cache key
// out of the body. Server tools cannot be sent and are left out; unless
// `log_omission` is off that is logged: WARN where the user's settings
// asked for one of them (ServerTool::asked), DEBUG where only the default
// offered them. Never fails (the result type is shared with the other
// translators).
base::Result<json::Value, LlmError> translate(const LlmRequest& request, bool zai_thinking,
                                              bool send_prompt_cache_key,
                                              bool log_omission = true);

// The same body as translate(), written out (the compact JSON of its
// tree, byte for byte) as pieces sent one after another; the messages'
// text is taken from and kept in `request.wire_cache` when there is one,
// and its kept parts are pieces of the body themselves (no copy).
http::BodyPieces translate_pieces(const LlmRequest& request, bool zai_thinking,
                                  bool send_prompt_cache_key, bool log_omission = true);
// translate_pieces() joined into one text.
std::string translate_text(const LlmRequest& request, bool zai_thinking, bool send_prompt_cache_key,
                           bool log_omission = true);

// Decodes the data of one stream event. The whole text is checked as JSON
// (failures carry the JSON reader's error), but only the members the stream
// reads are built: "error", "usage", and of the first element of "choices"
// its "finish_reason" and the "content", "reasoning_content" and
// "tool_calls" of its "delta".
// Chunks carry ids, timestamps and fingerprints that nobody reads; skipping
// them keeps the receive path fast. Members nested deeper than the JSON
// reader's limit are accepted where they are skipped.
base::Result<json::Value, json::Error> decode_chunk(std::string_view data);

// The provider failure a decoded chunk reports, if any: an "error" member
// that is a string, or an object with a string "message". The stream ends
// with it before the chunk is parsed.
std::optional<std::string> chunk_error(const json::Value& chunk);

// The chunks of one decoded stream chunk, always in the order usage, text,
// reasoning, tool calls, finish. Tool-call fragments go to `tools`; whole
// calls come out when the choice reports a finish reason. Never fails.
std::vector<StreamChunk> parse_chunk(const json::Value& chunk, ToolAccumulator& tools);

// decode_chunk(), chunk_error() and parse_chunk() in one pass over the
// tokens, without building a tree: the same JSON errors; else the chunk's
// provider failure (then nothing is appended and `tools` is untouched);
// else nothing, with parse_chunk()'s chunks appended to `out`. This is the
// stream's path: nearly every event of a stream goes through it.
base::Result<std::optional<std::string>, json::Error> read_event(std::string_view data,
                                                                 ToolAccumulator& tools,
                                                                 std::vector<StreamChunk>& out);

}  // namespace brelm::llm::openai_completions
