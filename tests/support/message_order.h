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
// Each check gives the first fault as a one-line message, or nullopt.
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "tests/support/scripted_provider.h"

namespace brelm::testing {

std::optional<std::string> chat_completions_order_fault(const json::Value& body);
std::optional<std::string> anthropic_messages_order_fault(const json::Value& body);
std::optional<std::string> responses_order_fault(const json::Value& body);

// The check of `api` on a request body's text (a body that does not parse
// as a JSON object is a fault).
std::optional<std::string> message_order_fault(WireApi api, std::string_view body);

}  // namespace brelm::testing
