// Tool-call ids as each API takes them.
//
// A conversation can hold ids that another route made: "functions.bash:2",
// ids longer than an API allows, the empty id. Each translator sends the id
// it is given when its API accepts it and a stand-in made from that id
// alone otherwise, so that a call and its result, translated apart (and
// kept apart in a wire cache), still name one id. Distinct ids get distinct
// stand-ins, short of a collision of a 64-bit hash. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelm::llm {

// What the chat-completions and responses APIs take at most.
inline constexpr std::size_t kCompletionsCallIdLimit = 40;
inline constexpr std::size_t kResponsesCallIdLimit = 64;
inline constexpr std::size_t kAnthropicCallIdLimit = 64;

// `id` when it matches ^[A-Za-z0-9_-]{1,64}$ (the messages API's rule for
// tool_use ids), else a stand-in that does: the id's allowed bytes kept,
// every other byte "_", cut to fit, then "_" and 16 hex digits of its hash.
std::string anthropic_call_id(std::string_view id);

// `id` when it is at most `limit` bytes (limit > 17), else its first bytes
// (whole UTF-8 characters), "_" and 16 hex digits of its hash: `limit`
// bytes or fewer.
std::string bounded_call_id(std::string_view id, std::size_t limit);

// Whether `id` names a tool the messages API ran itself
// (^srvtoolu_[A-Za-z0-9_]+$): only those can be sent back as its own
// server_tool_use blocks.
bool is_anthropic_server_tool_id(std::string_view id);

}  // namespace brelm::llm
