// The order a provider demands of a request's conversation, checked on the
// request body as it goes over the wire, the way each API refuses it:
//
// chat completions ("messages"): an assistant message with "tool_calls" is
//   followed at once by one "tool" message per call id, before any other
//   message; a "tool" message answers a call of the assistant message just
//   before its run of tool messages.
// messages API ("messages", the system prompt apart): roles are "user" and
//   "assistant", the first is "user"; an assistant message with tool_use
//   blocks is followed at once by a user message whose content begins with
//   one tool_result per tool_use id; a tool_result answers a tool_use of
//   the message just before, and no text comes before it.
// responses ("input"): the function_call items of an answer are followed at
//   once by one function_call_output per call id; an output answers a call
//   of that run.
//
// Beside the order, what each API refuses in a request's content, checked
// by the *_shape_fault functions:
//
// chat completions: at least one message; a tool call's "id" and a tool
//   message's "tool_call_id" at most 40 bytes; a call's "arguments" a
//   string.
// messages API: at least one message; every message with non-empty
//   content; no text block (nor system text block) empty or only white
//   space; a tool_use's "input" an object; tool_use ids and the results'
//   tool_use_id matching ^[a-zA-Z0-9_-]+$, and no two tool_use blocks of
//   the request with one id (a result answers exactly one); the API's own
//   tool calls (server_tool_use) and their results matching
//   ^srvtoolu_[a-zA-Z0-9_]+$.
// responses: a function call's and an output's "call_id" at most 64 bytes,
//   and no two function calls of the request with one "call_id" (an
//   output is paired with its call by it); a call's "arguments" a string.
//
// Each check gives the first fault as a one-line message, or nullopt.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tests/support/scripted_provider.h"

namespace brelm::testing {

std::optional<std::string> chat_completions_order_fault(const json::Value& body);
std::optional<std::string> anthropic_messages_order_fault(const json::Value& body);
std::optional<std::string> responses_order_fault(const json::Value& body);

// The check of `api` on a request body's text (a body that does not parse
// as a JSON object is a fault).
std::optional<std::string> message_order_fault(WireApi api, std::string_view body);

std::optional<std::string> chat_completions_shape_fault(const json::Value& body);
std::optional<std::string> anthropic_messages_shape_fault(const json::Value& body);
std::optional<std::string> responses_shape_fault(const json::Value& body);

// The shape check of `api` on a request body's text, then its order check:
// the first fault of either.
std::optional<std::string> request_fault(WireApi api, std::string_view body);

// The system prompts a request body carries, in order: chat completions'
// system messages, the messages API's "system" (its text, or its text
// blocks'), the responses API's "instructions".
std::vector<std::string> system_prompts(WireApi api, std::string_view body);

}  // namespace brelm::testing
