/*
 * Two post-hooks rewrite the rendered text of a tool result in place. One looks at the canonical
 * value of a successful update_goal call and, outside a person's own turn, appends a closing block
 * for a completed or blocked goal. The other cuts text over a byte limit back to a whole UTF-8
 * character and notes the full size. Neither suspends: each does its work and returns.
 */
#include "tools/hooks.h"

#include "base/json_string.h"

namespace brelm::tools {

namespace {

constexpr std::string_view kClosingInstruction =
    " and this autonomous run is ending. Write the closing message to the user now: state the "
    "outcome, summarize what was done and how it was verified, and point to the concrete "
    "results (files, commits, or other artifacts). Report only what earlier rounds and tool "
    "results in this session actually establish; when a detail is not in the session, say so "
    "instead of inventing it. Note anything the user should review or do next. Address the user "
    "directly. Do not call any more tools in this run; further work waits for the user's next "
    "instruction.";

// UTF-8 continuation bytes have the form 10xxxxxx: 0x82 & 0xC0 gives 0x80, while the lead byte
// 0xE2 gives 0xC0.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The member as text; empty when absent or not a string.
std::string_view string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? v->as_text() : std::string_view();
}

std::string json_quote(std::string_view s) {
  std::string out;
  base::append_json_string(out, s);
  return out;
}

}  // namespace

void TruncationHook::truncate(std::string& text, std::size_t max_bytes) {
  const std::size_t total = text.size();
  if (total <= max_bytes) return;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  text.resize(cut);
  // The marker comes on top of max_bytes, so the result can exceed the limit.
  text += "[...truncated, " + std::to_string(total) + " chars total]";
}

asio::awaitable<void> TruncationHook::run(const ToolCall&, ToolResultData& result,
                                          const ToolContext&) {
  if (result.rendered->size() > max_bytes_) truncate(result.rendered.edit(), max_bytes_);
  co_return;
}

asio::awaitable<void> GoalWrapupHook::run(const ToolCall& call, ToolResultData& result,
                                          const ToolContext& context) {
  if (context.direct_human_turn) co_return;
  if (result.is_error || call.name != "update_goal" || !result.canonical->is_object()) co_return;
  // A missing or non-string phase reads as empty and ends the hook below.
  std::string_view phase = string_member(result.canonical, "phase");
  bool completed = phase == "completed";
  if (!completed && phase != "blocked") co_return;

  std::string_view tag = completed ? "goal_complete" : "goal_blocked";
  std::string block = "\n\n<";
  block += tag;
  block += ">\nObjective: ";
  // Quoting escapes quotes and line breaks, so the objective stays on one line of the block.
  block += json_quote(string_member(result.canonical, "objective"));
  block += "\n";
  if (!completed) {
    block += "Blocked: ";
    block += json_quote(string_member(result.canonical, "blocker_reason"));
    block += "\n";
  }
  block += "The goal is marked ";
  block += completed ? "complete" : "blocked";
  block += kClosingInstruction;
  block += "\n</";
  block += tag;
  block += ">";
  result.rendered.edit() += block;
}

}  // namespace brelm::tools
