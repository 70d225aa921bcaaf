// Token estimates of what a model step sends, and the point at which a
// session is compacted. The turn engine's context guard and the compaction
// engine use these same functions, so that both agree on when a session is
// too large. Pure arithmetic; no tokenizer.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/message.h"
#include "protocol/message_list.h"
#include "protocol/tool_spec.h"

namespace brelm::prompt {

// The blocks' estimates plus 4 (a message without blocks counts 4).
uint32_t message_token_estimate(const protocol::Message& m);
// The sum of the message estimates, in 32-bit arithmetic (wrapping).
uint32_t messages_token_estimate(std::span<const protocol::Message> messages);
uint32_t messages_token_estimate(const protocol::MessageList& messages);

// A tool description as the model receives it: ceil(name bytes / 4) + 4 +
// ceil(description bytes / 4) + the JSON estimate of its parameters.
uint32_t tool_spec_token_estimate(const protocol::ToolSpec& spec);
// What a step sends: the messages' estimate (of the system messages only
// the newest, the prompt in force: the request carries that one alone) plus
// every tool description's.
uint32_t prompt_token_estimate(std::span<const protocol::Message> messages,
                               std::span<const protocol::ToolSpec> tools);
uint32_t prompt_token_estimate(const protocol::MessageList& messages,
                               std::span<const protocol::ToolSpec> tools);

// The estimate at which a session with context window `window` and
// maximum output `output_cap` is compacted, computed in single precision
// as the products are: reserve = min(W * 0.1, C); threshold = min(W * 0.8,
// W - reserve - W * 0.05), each product truncated to 32 bits (saturating)
// and each subtraction saturating at 0. A window of 0 gives the largest
// value, so that pressure never compacts such a session.
uint32_t compaction_threshold(uint32_t window, uint32_t output_cap);

// The output limit of the summarising call: `output_cap` when it lies in
// 1..65535, else 65536.
uint32_t summary_output_limit(uint32_t output_cap);

}  // namespace brelm::prompt
