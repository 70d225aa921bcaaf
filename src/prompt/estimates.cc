/*
 * Adds up token estimates from content blocks to messages to the whole prompt, and derives the
 * size at which a session is compacted. Both prompt_token_estimate overloads count every message
 * first, then take back the system prompts no longer in force. The sums are unsigned and may wrap,
 * while the threshold is worked out in float and saturates.
 */
#include "prompt/estimates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/tokens.h"

namespace brelm::prompt {

namespace {

// A float truncated toward zero into 32 bits, saturating at both ends.
uint32_t to_u32(float f) {
  if (!(f > 0.0f)) return 0;  // negatives and NaN
  // 2^32 is the first float past the range; casting it or anything larger would be undefined
  // behaviour.
  if (f >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(f);
}

uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

uint32_t message_token_estimate(const protocol::Message& m) {
  uint32_t sum = 4;
  for (const auto& b : m.content) sum += b.estimate_tokens();
  return sum;
}

uint32_t messages_token_estimate(std::span<const protocol::Message> messages) {
  uint32_t sum = 0;
  for (const auto& m : messages) sum += message_token_estimate(m);
  return sum;
}

uint32_t messages_token_estimate(const protocol::MessageList& messages) {
  return messages_token_estimate(messages.shared_part()) +
         messages_token_estimate(messages.own_part());
}

uint32_t tool_spec_token_estimate(const protocol::ToolSpec& spec) {
  return protocol::text_token_estimate(spec.name) + 4 +
         protocol::text_token_estimate(spec.description) +
         protocol::json_value_token_estimate(spec.parameters);
}

namespace {
uint32_t tools_token_estimate(std::span<const protocol::ToolSpec> tools) {
  uint32_t sum = 0;
  for (const auto& t : tools) sum += tool_spec_token_estimate(t);
  return sum;
}
}  // namespace

namespace {
// What the system prompts that a newer one superseded add to the messages'
// estimate: a request carries the newest alone.
template <class Messages>
uint32_t superseded_prompts_estimate(const Messages& messages) {
  uint32_t sum = 0;
  bool newest_seen = false;
  // Walks from the end, so the first system message met is the newest and is left out. System
  // messages estimated at 104, 204 and 304, in list order, give 308.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != protocol::Role::kSystem) continue;
    if (newest_seen) sum += message_token_estimate(messages[i]);
    newest_seen = true;
  }
  return sum;
}
}  // namespace

uint32_t prompt_token_estimate(std::span<const protocol::Message> messages,
                               std::span<const protocol::ToolSpec> tools) {
  // Both terms use the same per-message estimate, so the difference is exact modulo 2^32 even if
  // the sum has wrapped.
  return messages_token_estimate(messages) - superseded_prompts_estimate(messages) +
         tools_token_estimate(tools);
}

uint32_t prompt_token_estimate(const protocol::MessageList& messages,
                               std::span<const protocol::ToolSpec> tools) {
  return messages_token_estimate(messages) - superseded_prompts_estimate(messages) +
         tools_token_estimate(tools);
}

uint32_t compaction_threshold(uint32_t window, uint32_t output_cap) {
  // The formula below would give 0 here, a threshold that every estimate reaches.
  if (window == 0) return std::numeric_limits<uint32_t>::max();
  const float w = static_cast<float>(window);
  const uint32_t reserve = std::min(to_u32(w * 0.1f), output_cap);
  // Window 200000 and cap 8192: the reserve is 8192, and min(160000, 181808) gives 160000.
  return std::min(to_u32(w * 0.8f), sat_sub(sat_sub(window, reserve), to_u32(w * 0.05f)));
}

// 0 counts as out of range, so 0 and 100000 both give 65536.
uint32_t summary_output_limit(uint32_t output_cap) {
  return output_cap >= 1 && output_cap <= 65535 ? output_cap : 65536;
}

}  // namespace brelm::prompt
