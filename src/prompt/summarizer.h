// The checkpoint that stands for a compacted span: the instruction that
// asks the session's model for it, the message that carries it, and the
// summary read back out of an earlier checkpoint so that a new one can
// absorb it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"

namespace brelm::prompt {

// What goes before a span that does not begin with a user message.
inline constexpr std::string_view kSpanLeadText =
    "[The messages below are a span from the middle of a longer conversation; the messages "
    "before it are not included.]";

// The instruction sent after the span's messages; with `prior_summary`,
// the variant that merges an earlier checkpoint, followed by it.
std::string checkpoint_prompt(std::optional<std::string_view> prior_summary);

// A user message holding the summary between <compacted-summary> tags
// after a fixed preamble; source runtime-context named
// "compact-checkpoint", without a form.
protocol::Message frame_summary(std::string_view summary);

// The text between the first <compacted-summary> and the first closing
// tag after it, trimmed of Unicode white space; nullopt without both tags.
std::optional<std::string> extract_prior_summary(const protocol::Message& m);

}  // namespace brelm::prompt
