/*
 * Implements the working parts of conversation messages: making blocks, sharing equal text bytes,
 * estimating tokens and gathering text or tool calls from a message. Blocks are variants, so each
 * operation either visits the alternative held or picks out one kind and passes over the rest.
 * Sharing happens in two separate ways: a tool result shares bytes between its own two forms, and
 * text blocks share through one process-wide table.
 */
#include "protocol/message.h"

#include <algorithm>
#include <utility>

#include "protocol/tokens.h"

namespace brelm::protocol {

namespace {

// A member worth sharing with `rendered`: a string of its own, long enough,
// that `rendered` begins with.
bool shares_with(const json::Value& v, std::string_view rendered) {
  // Turning down members that are already shared makes a second pass over the same result find
  // nothing to do.
  if (!v.is_string() || v.is_shared_text()) return false;
  const std::string_view text = v.as_text();
  return text.size() >= kMinSharedOutputBytes && rendered.starts_with(text);
}

}  // namespace

// Lets top-level string members of `canonical` use the bytes of `rendered` in place of their own
// copy. Nested strings are not looked at. The JSON value stays equal, since only an exact prefix
// is replaced.
void share_output_text(ToolResultData& result) {
  const std::string_view rendered = *result.rendered;
  const json::Object* members = result.canonical->if_object();
  // A prefix cannot be longer than the whole, so a short `rendered` rules out every member at
  // once.
  if (members == nullptr || rendered.size() < kMinSharedOutputBytes) return;
  // Looked for first: editing a value someone else holds would copy it.
  if (std::none_of(members->begin(), members->end(),
                   [&](const auto& m) { return shares_with(m.second, rendered); })) {
    return;
  }
  // The shared owner keeps the bytes alive for each member that points into them.
  const std::shared_ptr<const std::string> owner = result.rendered.share();
  for (auto& [key, v] : result.canonical.edit().as_object()) {
    // The member's length is read before it is overwritten. If `rendered` is "abcdef" and the
    // member "abc", the new value is the first 3 bytes, minimum size aside.
    if (shares_with(v, rendered)) v = json::Value::shared_text(owner, rendered.substr(0, v.as_text().size()));
  }
}

}  // namespace brelm::protocol

namespace brelm::protocol::message {

namespace {

// Image data beyond this many tokens is not counted: providers bill images
// by their pixel size, not their encoded length.
constexpr uint32_t kImageDataTokenCap = 1600;

uint32_t opt_tokens(const std::optional<std::string>& s) {
  return s ? text_token_estimate(*s) : 0;
}

// With two alternatives, whatever is not a hit list must be a page; a third one would make the
// `std::get` below throw. An empty hit list counts 0.
uint32_t server_content_tokens(const ServerToolResultContent& c) {
  if (const auto* hits = std::get_if<std::vector<WebSearchResultItem>>(&c.value)) {
    uint32_t sum = 0;
    for (const WebSearchResultItem& h : *hits) {
      // The readable `content` of a hit is not sent back to the provider.
      sum += text_token_estimate(h.url) + opt_tokens(h.title) + opt_tokens(h.page_age) +
             opt_tokens(h.encrypted_content);
    }
    return sum;
  }
  const auto& page = std::get<WebFetchResult>(c.value);
  return text_token_estimate(page.url) + text_token_estimate(page.content) +
         opt_tokens(page.title) + opt_tokens(page.retrieved_at);
}

// One overload for each block alternative, plus a small fixed cost for structured blocks.
// Citations, reasoning signatures and encrypted reasoning are not counted.
struct Estimator {
  uint32_t operator()(const TextData& t) const { return text_token_estimate(t.text); }
  uint32_t operator()(const ReasoningData& r) const { return text_token_estimate(r.text); }
  uint32_t operator()(const ToolCall& c) const {
    return 4 + text_token_estimate(c.id) + text_token_estimate(c.name) +
           json_value_token_estimate(c.arguments);
  }
  // Counts only `rendered`; the canonical JSON adds nothing.
  uint32_t operator()(const ToolResultData& r) const {
    return 4 + text_token_estimate(r.tool_call_id) + text_token_estimate(*r.rendered);
  }
  // The cap applies to the data alone: data estimated at 50000 counts 1600, so with a media type
  // of 3 and no name the block costs 4 + 3 + 1600 = 1607.
  uint32_t operator()(const ImageData& i) const {
    return 4 + text_token_estimate(i.media_type) +
           std::min(text_token_estimate(i.data), kImageDataTokenCap) + opt_tokens(i.name);
  }
  // Counts the strings that refer to the file, not its size in `bytes`.
  uint32_t operator()(const FileRef& f) const {
    return 8 + text_token_estimate(f.receipt_id) + text_token_estimate(f.name) +
           text_token_estimate(f.path);
  }
  uint32_t operator()(const ServerToolCall& c) const {
    return 4 + text_token_estimate(c.id) + text_token_estimate(c.name) +
           json_value_token_estimate(c.input);
  }
  // The `error` text is not part of the estimate.
  uint32_t operator()(const ServerToolResult& r) const {
    return 4 + text_token_estimate(r.tool_use_id) + text_token_estimate(r.tool) +
           server_content_tokens(r.content);
  }
};

}  // namespace

// Holds the first alternative, so a default block is an empty text block.
ContentBlock::Value::Value() = default;
ContentBlock::Value::Value(const Value&) = default;
ContentBlock::Value::Value(Value&&) noexcept = default;
ContentBlock::Value& ContentBlock::Value::operator=(const Value&) = default;
ContentBlock::Value& ContentBlock::Value::operator=(Value&&) noexcept = default;
ContentBlock::Value::~Value() = default;
bool operator==(const ContentBlock::Value&, const ContentBlock::Value&) = default;

Message::Message() noexcept = default;
Message::Message(const Message&) = default;
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;
// Compares the id too, so two messages created from the same content are not equal.
bool operator==(const Message&, const Message&) = default;

ContentBlock ContentBlock::text(std::string text) {
  return ContentBlock{TextData{sanitize_text(std::move(text)), {}}};
}

namespace {

// Room for the prompts of every workspace and model one server runs at
// once; a process with more only shares less. Never destroyed: sessions may
// still log on other threads while the process exits.
base::SharedTextTable& shared_texts() {
  static base::SharedTextTable& table = *new base::SharedTextTable(64);
  return table;
}

}  // namespace

// Goes through `text` first, so the bytes are already sanitized when they reach the table.
ContentBlock ContentBlock::shared_text(std::string text) {
  ContentBlock block = ContentBlock::text(std::move(text));
  block.share_text();
  return block;
}

void ContentBlock::share_text() {
  auto* t = std::get_if<TextData>(&value);
  // Text that is already shared skips the table; otherwise its string is moved out, and the shared
  // one takes its place.
  if (t && !t->text.is_shared()) {
    t->text = shared_texts().share(std::move(t->text).release());
  }
}

uint32_t ContentBlock::estimate_tokens() const { return std::visit(Estimator{}, value); }

Message Message::create(Role role, std::vector<ContentBlock> content) {
  Message m;
  m.id = base::Uuid::new_v4();
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Adds no separator: blocks "ab" and "c" give "abc". A message without text blocks gives an empty
// string.
std::string Message::text() const {
  std::string out;
  for (const ContentBlock& b : content) {
    if (const auto* t = std::get_if<TextData>(&b.value)) out += t->text;
  }
  return out;
}

std::string Message::reasoning_text() const {
  std::string out;
  for (const ContentBlock& b : content) {
    if (const auto* r = std::get_if<ReasoningData>(&b.value)) out += r->text;
  }
  return out;
}

// The pointers refer into this message's own blocks, so adding a block may leave them dangling.
std::vector<const ToolCall*> Message::tool_calls() const {
  std::vector<const ToolCall*> out;
  for (const ContentBlock& b : content) {
    if (const auto* c = std::get_if<ToolCall>(&b.value)) out.push_back(c);
  }
  return out;
}

}  // namespace brelm::protocol::message

namespace brelm::protocol::source {

MessageSource::MessageSource(AgentInstructions v) : value(std::move(v)) {}
MessageSource::MessageSource(RuntimeContext v) : value(std::move(v)) {}
MessageSource::MessageSource(TimeContext v) : value(v) {}
MessageSource::MessageSource(Skill v) : value(std::move(v)) {}
MessageSource::MessageSource(SkillCatalog v) : value(std::move(v)) {}
MessageSource::MessageSource(RepeatToolReminder v) : value(v) {}
MessageSource::MessageSource(ToolMarkupLeak v) : value(v) {}
MessageSource::MessageSource(Goal v) : value(std::move(v)) {}
MessageSource::MessageSource(JobNotice v) : value(std::move(v)) {}
MessageSource::MessageSource(SubagentSettled v) : value(std::move(v)) {}
MessageSource::MessageSource(AgentMessage v) : value(std::move(v)) {}
MessageSource::MessageSource(PlanModeNotice v) : value(v) {}
MessageSource::MessageSource(TurnInterrupted v) : value(v) {}
MessageSource::MessageSource() = default;
MessageSource::MessageSource(const MessageSource&) = default;
MessageSource::MessageSource(MessageSource&&) noexcept = default;
MessageSource& MessageSource::operator=(const MessageSource&) = default;
MessageSource& MessageSource::operator=(MessageSource&&) noexcept = default;
MessageSource::~MessageSource() = default;
// Looks at `value` alone; a field added beside it must be compared here as well.
bool operator==(const MessageSource& a, const MessageSource& b) { return a.value == b.value; }

}  // namespace brelm::protocol::source
