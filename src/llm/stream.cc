/*
 * Assembles streamed tool calls and renders chunks as text. Fragments collect under their call
 * index until the call is finished; only then is the text mended and parsed, because a single
 * fragment need be neither whole JSON nor whole characters. Text that does not parse still yields
 * a call, with empty arguments and the raw text beside them, so the caller can tell it from a call
 * that had none.
 */
#include "llm/stream.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "llm/surrogates.h"
#include "log/log.h"

namespace brelm::llm {

std::string_view finish_reason_text(FinishReason reason) {
  switch (reason) {
    case FinishReason::kStop: return "stop";
    case FinishReason::kMaxTokens: return "max_tokens";
    case FinishReason::kToolCalls: return "tool_calls";
    case FinishReason::kContentFilter: return "content_filter";
    case FinishReason::kPaused: return "paused";
    case FinishReason::kError: return "error";
  }
  // Each enumerator returns above; this covers a value outside them.
  return "error";
}

namespace {

// std::visit needs an overload for each alternative of StreamChunk::Value, so a new chunk type
// does not compile until it is described here. The {:?} format quotes and escapes, which keeps
// line breaks in the text from splitting the line.
struct Describer {
  std::string operator()(const StreamChunk::Text& c) const { return fmt::format("text {:?}", c.text); }
  // A call with invalid arguments prints {} here, without its raw text.
  std::string operator()(const StreamChunk::ToolCall& c) const {
    return fmt::format("tool_call {} {} {}", c.call.id, c.call.name, c.call.arguments.dump());
  }
  std::string operator()(const StreamChunk::ServerToolCall& c) const {
    return fmt::format("server_tool_call {} {} {}", c.call.id, c.call.name, c.call.input.dump());
  }
  std::string operator()(const StreamChunk::ServerToolResult& c) const {
    return fmt::format("server_tool_result {} {}", c.result.tool_use_id, c.result.tool);
  }
  std::string operator()(const StreamChunk::Reasoning& c) const {
    return fmt::format("reasoning {:?}", c.text);
  }
  std::string operator()(const StreamChunk::ReasoningSignature& c) const {
    return fmt::format("reasoning_signature {:?}", c.signature);
  }
  std::string operator()(const StreamChunk::ReasoningId& c) const {
    return fmt::format("reasoning_id {:?}", c.id);
  }
  std::string operator()(const StreamChunk::ReasoningEncrypted& c) const {
    return fmt::format("reasoning_encrypted {:?}", c.content);
  }
  std::string operator()(const StreamChunk::ReasoningRedacted& c) const {
    return fmt::format("reasoning_redacted {:?}", c.data);
  }
  std::string operator()(const StreamChunk::Citation& c) const {
    return fmt::format("citation {}", c.citation.url);
  }
  std::string operator()(const StreamChunk::Usage& u) const {
    return fmt::format("usage {}/{} cache {}/{} reasoning {} web {}/{}", u.input_tokens,
                       u.output_tokens, u.cache_read_tokens, u.cache_write_tokens,
                       u.reasoning_tokens, u.web_search_requests, u.web_fetch_requests);
  }
  std::string operator()(const StreamChunk::Finish& c) const {
    return fmt::format("finish {}", finish_reason_text(c.reason));
  }
  std::string operator()(const StreamChunk::HealingNotice& c) const {
    return fmt::format("healing_notice{} {:?}", c.in_reasoning ? " reasoning" : "", c.message);
  }
};

}  // namespace

std::string StreamChunk::describe() const { return std::visit(Describer{}, value); }

StreamChunk::ToolCall finished_tool_call(std::string id, std::string name,
                                         std::string_view arguments) {
  // Starts with an empty object, which the empty-text and failure paths return unchanged.
  StreamChunk::ToolCall out{protocol::message::ToolCall{std::move(id), std::move(name), json::Object()},
                            std::nullopt};
  // The empty text is not valid JSON, so without this return a call without arguments would be
  // marked invalid.
  if (arguments.empty()) return out;
  auto parsed = json::Value::parse(arguments);
  if (parsed) {
    out.call.arguments = std::move(*parsed);
    return out;
  }
  // Only the log entry is shortened; the chunk below keeps the full text.
  BRELM_WARN("llm::stream", "tool-call arguments are not valid JSON -- the call gets an error result",
             {{"id", out.call.id}, {"arguments", base::truncate_utf8(arguments, 200)}});
  out.invalid_arguments =
      StreamChunk::InvalidArguments{std::string(arguments), parsed.error().to_string()};
  return out;
}

void ToolAccumulator::add_delta(std::uint32_t index, std::optional<std::string_view> id,
                                std::optional<std::string_view> name, std::string_view fragment) {
  Pending& p = pending_[index];
  if (id) p.id.assign(*id);
  if (name) p.name.assign(*name);
  append_delta(p.arguments, fragment);
}

// Mending waits for the whole text, as a high half at the end of one fragment may be completed by
// the next. It precedes the parse, so the text kept for invalid arguments is mended as well.
StreamChunk::ToolCall ToolAccumulator::build(Pending p) {
  mend_surrogates(p.id);
  mend_surrogates(p.name);
  mend_surrogates(p.arguments);
  return finished_tool_call(std::move(p.id), std::move(p.name), p.arguments);
}

std::optional<StreamChunk::ToolCall> ToolAccumulator::finish_one(std::uint32_t index) {
  auto it = pending_.find(index);
  if (it == pending_.end()) return std::nullopt;
  // The entry leaves the map before the build, so a second finish for this index returns nothing
  // and a later delta starts a new call.
  Pending p = std::move(it->second);
  pending_.erase(it);
  return build(std::move(p));
}

std::vector<StreamChunk::ToolCall> ToolAccumulator::finish() {
  std::vector<StreamChunk::ToolCall> out;
  out.reserve(pending_.size());
  // The map's key order gives the ascending order. The moved-from entries remain until clear();
  // left there, they would keep has_pending() true and come out again as calls.
  for (auto& [index, p] : pending_) out.push_back(build(std::move(p)));
  pending_.clear();
  return out;
}

}  // namespace brelm::llm
