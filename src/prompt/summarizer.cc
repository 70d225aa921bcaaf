/*
 * Builds the instruction that asks a model for a checkpoint, checks the structure of the answer,
 * and wraps a summary in a tagged user message from which it can be read back. The prompt text,
 * the section list in the header and the tags form one contract: the check looks for the headings
 * the prompt dictates, and extraction looks for the tags that framing writes. A summary extracted
 * from an earlier message can be passed to checkpoint_prompt, which then asks for a merged one.
 */
#include "prompt/summarizer.h"

#include "base/utf8.h"

namespace brelm::prompt {

namespace {

// The "## " headings must keep the wording and order of kCheckpointSections, or answers that obey
// the prompt would be reported as incomplete. The text ends in a newline so that the rule appended
// by checkpoint_prompt becomes one more bullet of the list.
constexpr std::string_view kPromptBody =
    "You are now acting as a compaction engine for this AI coding assistant. Condense the "
    "conversation ABOVE into a structured checkpoint that lets another model resume the work "
    "with no loss of essential context.\n"
    "\n"
    "Output EXACTLY the Markdown structure below: keep every section, in order. Use terse "
    "bullets, not prose paragraphs. Write \"(none)\" for an empty section \u2014 never drop a "
    "section.\n"
    "\n"
    "## Primary Request and Intent\n"
    "- [the user's original and evolving goals; quote verbatim where the exact wording "
    "matters]\n"
    "\n"
    "## Key Technical Concepts\n"
    "- [technologies, frameworks, patterns, and conventions in play]\n"
    "\n"
    "## Files and Code\n"
    "- [exact path: why it matters, key changes or snippets]\n"
    "\n"
    "## Errors and Fixes\n"
    "- [error: how it was resolved, plus any related user feedback]\n"
    "\n"
    "## Pending Jobs\n"
    "- [explicitly requested work not yet completed]\n"
    "\n"
    "## Current Work\n"
    "- [precisely what was in progress at this checkpoint]\n"
    "\n"
    "## Next Step\n"
    "- [the single next action, directly in line with the most recent request, or \"(none)\"]\n"
    "\n"
    "## Critical Context\n"
    "- [decisions and their rationale, constraints, user preferences, open questions, data "
    "needed to continue]\n"
    "\n"
    "Rules:\n"
    "- Write concise English engineering prose. Preserve exact file paths, commands, error "
    "strings, identifiers, numeric values, function signatures, and syntax fragments.\n"
    "- Capture user feedback and explicit instructions faithfully, especially corrections.\n"
    "- Do NOT mention this summarization request or that the context was compacted.\n"
    "- Output only the checkpoint text: do not call any tool or take any other action.\n";

// Used when no prior summary is passed separately. It spells out the opening tag, so a change to
// kOpenTag has to be made here too.
constexpr std::string_view kPlainRule =
    "- If the conversation already contains a <compacted-summary> block, it is a PRIOR "
    "checkpoint. Do not copy it forward verbatim: preserve still-true facts, drop stale ones, "
    "and merge newer information into a single consolidated summary under the same structure.";

constexpr std::string_view kPriorRule =
    "- The <prior-summary> below summarizes everything before the <conversation> above. "
    "Construct a new summary that combines both. The <prior-summary> is discarded after this: "
    "anything you do not carry into the new summary is lost. Preserve still-true facts from the "
    "prior summary, drop stale ones, and merge newer information into a single consolidated "
    "summary under the same structure.";

constexpr std::string_view kPreamble =
    "This is an automatically generated checkpoint condensing an earlier span of the "
    "conversation to free up context. Treat the captured context as established background and "
    "build on it without restating it. Continue the task directly from the messages that "
    "follow, without acknowledging this checkpoint.";

// Written by frame_summary and searched for by extract_prior_summary; messages framed with other
// tags would no longer yield their summary.
constexpr std::string_view kOpenTag = "<compacted-summary>";
constexpr std::string_view kCloseTag = "</compacted-summary>";

}  // namespace

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// The title of a Markdown heading line, or "" for any other line.
std::string_view heading_title(std::string_view line) {
  // Trimming also removes a trailing carriage return, so answers with CRLF line ends still match.
  line = base::trim_white_space(line);
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes == 0) return {};
  std::string_view title = base::trim_white_space(line.substr(hashes));
  // Drops one colon and then any blanks before it: "## Next Step :" gives "Next Step". A line of
  // hashes alone gives an empty title, which equals no section name.
  if (!title.empty() && title.back() == ':') title = base::trim_white_space(title.substr(0, title.size() - 1));
  return title;
}

}  // namespace

std::optional<std::string_view> missing_checkpoint_section(std::string_view answer) {
  size_t next = 0;
  size_t at = 0;
  // An index equal to the size is still valid for find and substr and stands for an empty last
  // line; the at = end + 1 step then ends the loop.
  while (next < kCheckpointSections.size() && at <= answer.size()) {
    size_t end = answer.find('\n', at);
    if (end == std::string_view::npos) end = answer.size();
    // Lines that do not match are passed over, so body text and extra headings are tolerated.
    // Order counts: with "Files and Code" placed before "Key Technical Concepts", next is still 1
    // when the former goes by, and unless it appears again later it is reported as missing.
    if (same_letters(heading_title(answer.substr(at, end - at)), kCheckpointSections[next])) ++next;
    at = end + 1;
  }
  if (next == kCheckpointSections.size()) return std::nullopt;
  return kCheckpointSections[next];
}

std::string checkpoint_prompt(std::optional<std::string_view> prior_summary) {
  std::string out(kPromptBody);
  // An absent prior summary differs from an empty one: an empty string still selects the merging
  // rule and adds an empty <prior-summary> block.
  if (!prior_summary) return out.append(kPlainRule);
  out.append(kPriorRule);
  out.append("\n\n<prior-summary>\n");
  out.append(*prior_summary);
  out.append("\n</prior-summary>");
  return out;
}

protocol::Message frame_summary(std::string_view summary) {
  std::string text(kPreamble);
  // The preamble contains no tag, so the first opening tag in the text is the one added here,
  // which is what extraction relies on.
  text.append("\n\n").append(kOpenTag).append("\n").append(summary).append("\n").append(kCloseTag);
  protocol::Message m = protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))});
  m.source = protocol::source::MessageSource{
      protocol::source::RuntimeContext{"compact-checkpoint", std::nullopt}};
  return m;
}

std::optional<std::string> extract_prior_summary(const protocol::Message& m) {
  const std::string text = m.text();
  const size_t open = text.find(kOpenTag);
  if (open == std::string::npos) return std::nullopt;
  // The closing tag is searched for only past the opening one, so a stray closing tag earlier in
  // the text is ignored and the length below cannot go negative.
  const size_t from = open + kOpenTag.size();
  const size_t close = text.find(kCloseTag, from);
  if (close == std::string::npos) return std::nullopt;
  // Trimming removes the newlines frame_summary puts around the summary, so "a" framed as "\na\n"
  // comes back as "a". The result is copied because the view points into the local text. Blank
  // content between the tags gives an empty string, not nullopt.
  return std::string(base::trim_white_space(std::string_view(text).substr(from, close - from)));
}

}  // namespace brelm::prompt
