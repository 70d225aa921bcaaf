// Tool-call ids as each API takes them.
//
// A conversation can hold ids that another route made: "functions.bash:2",
// ids longer than an API allows, the empty id. Each translator sends the id
// it is given when its API accepts it and a stand-in made from that id
// alone otherwise, so that a call and its result, translated apart (and
// kept apart in a wire cache), still name one id. Distinct ids get distinct
// stand-ins, short of a collision of a 64-bit hash. Pure; any thread.
//
// A conversation can also hold one id twice: models behind some routes
// number their calls per step ("call_0" in every step), and a session can
// move between routes. RequestCallIds gives such repeats stand-ins unique
// in the request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/message_list.h"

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

// The API whose rules a request's call ids follow.
enum class CallIdApi { kMessages, kResponses, kCompletions };

// The id `api` takes for `id` on its own: anthropic_call_id for the
// messages API, bounded_call_id at its limit for the others.
std::string api_call_id(CallIdApi api, std::string_view id);

// The ids one request sends for its tool calls and their results.
//
// The messages API refuses two tool_use blocks of one id, and the
// responses API pairs an output with its call by id alone. So a call whose
// id an earlier call of the request already sent goes under a stand-in
// unique in the request (the id's start, "_" and 16 hex digits of a hash
// of the id and its count), and so does the result that answers it: the
// first result with that id after the call (results of one id answer its
// calls in order). Every other call and result goes under api_call_id: an
// id sent once goes byte for byte as the API takes it, since providers and
// prompt caches rely on it. The log keeps what the model sent.
//
// What a message sends depends only on the messages up to it, so a
// message's text kept in a wire cache stays right while the conversation
// before it is unchanged, and a stand-in is the same in every request of
// the conversation.
//
// The blocks are known by address: `messages` must outlive this and not
// change. Cheap when no id repeats (one pass over the ids, nothing copied).
// Pure; any thread.
class RequestCallIds {
 public:
  RequestCallIds(const protocol::MessageList& messages, CallIdApi api);

  // The id sent for `call`, a block of the messages.
  std::string call(const protocol::message::ToolCall& call) const;
  // The id sent for `result`, a block of the messages.
  std::string result(const protocol::ToolResultData& result) const;

 private:
  std::string sent(const void* block, std::string_view id) const;

  CallIdApi api_;
  std::unordered_map<const void*, std::string> stand_ins_;  // by block
};

}  // namespace brelm::llm
