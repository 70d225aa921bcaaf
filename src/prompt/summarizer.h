// The checkpoint that stands for a compacted span: the instruction that
// asks the session's model for it, the message that carries it, and the
// summary read back out of an earlier checkpoint so that a new one can
// absorb it.
#pragma once

#include <array>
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

// The headings of a checkpoint's sections, in the order the prompt asks
// for them.
inline constexpr std::array<std::string_view, 8> kCheckpointSections = {
    "Primary Request and Intent", "Key Technical Concepts", "Files and Code",
    "Errors and Fixes",           "Pending Jobs",           "Current Work",
    "Next Step",                  "Critical Context"};

// The first section of kCheckpointSections that `answer` lacks, in order:
// each must stand on a Markdown heading line of its own ("## Next Step";
// any heading level, letter case and surrounding blanks, a trailing colon
// allowed) after the one before it. nullopt: the answer has the
// checkpoint's structure. A sentence such as "Let me look at notes.txt
// first." lacks the first one.
std::optional<std::string_view> missing_checkpoint_section(std::string_view answer);

// A user message holding the summary between <compacted-summary> tags
// after a fixed preamble; source runtime-context named
// "compact-checkpoint", without a form.
protocol::Message frame_summary(std::string_view summary);

// The text between the first <compacted-summary> and the first closing
// tag after it, trimmed of Unicode white space; nullopt without both tags.
std::optional<std::string> extract_prior_summary(const protocol::Message& m);

}  // namespace brelm::prompt
