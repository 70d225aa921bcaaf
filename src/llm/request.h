// LlmRequest: one model call, as the turn loop, compaction and title
// generation describe it to an adapter.
//
// A value: a copy is independent of the original. The messages are a
// MessageList, so a copy shares the conversation's immutable messages
// instead of copying them. Adapters copy it at the start of a call and
// change only their copy (effort mapping), never the caller's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "protocol/message.h"
#include "protocol/message_list.h"
#include "protocol/tool_spec.h"

namespace brelm::llm {

class WireCache;  // llm/wire_cache.h

// A function tool offered to the model; its parameters schema is sent
// unchanged.
using ToolSpec = protocol::ToolSpec;
using ToolList = protocol::ToolList;

// A provider-side tool. The only kind is web search.
struct ServerTool {
  std::uint32_t max_uses = 0;  // sent as "max_uses"
  // The user's settings chose it (not the built-in default): an API that
  // cannot send it then owes the user a warning.
  bool asked = false;  // never sent
  friend bool operator==(const ServerTool&, const ServerTool&) = default;
};

// Whether the user's settings asked for any of `tools` (ServerTool::asked).
inline bool any_asked(const std::vector<ServerTool>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const ServerTool& t) { return t.asked; });
}

struct LlmRequest {
  std::string route;  // the registry key; never sent
  std::string model;  // sent, and selects the model's entry in the route's list
  protocol::MessageList messages;  // system messages included, in order
  ToolList tools;
  // The tools stay described (the conversation may hold calls of them)
  // but the model may call none: sent as the API's tool choice "none"
  // whenever the request offers a tool. A checkpoint's request sets it.
  bool forbid_tool_calls = false;
  std::vector<ServerTool> server_tools;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::string> reasoning_effort;  // a level id such as "high" or "off"
  std::optional<std::string> prompt_cache_key;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<bool> store;  // responses API only; absent counts as false
  // Whether the caller made a reasoning choice. Absent (together with an
  // absent effort) lets the adapter apply the model's default level.
  std::optional<bool> reasoning_enabled;
  // Free text for the code that builds requests; the wire layer never reads
  // or sends it.
  std::optional<std::string> note;
  // The wire text of this conversation's earlier calls (llm/wire_cache.h),
  // kept by the caller between the calls of one conversation; null: every
  // message is translated. Never sent.
  std::shared_ptr<WireCache> wire_cache;

  // No reasoning choice was made: the model's default level applies.
  bool wants_default_effort() const { return !reasoning_enabled.has_value(); }

  friend bool operator==(const LlmRequest&, const LlmRequest&) = default;
};

}  // namespace brelm::llm
