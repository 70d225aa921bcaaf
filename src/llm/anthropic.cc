/*
 * Turns conversations into Anthropic messages API requests and turns the API's server-sent events
 * back into stream chunks. translate builds the request as one JSON tree and translate_pieces
 * writes the same request as body pieces that can share long text; both share body_frame, but each
 * places the cache marker its own way. Coming back, read_event takes one event at a time, trying
 * quick readers on content_block_delta before the general pair decode_event and parse_event. Tool
 * calls and provider tool results gather by block index in the caller's ToolAccumulator and
 * ServerToolState until content_block_stop, so one answer's events must arrive in order with the
 * same two objects.
 */
#include "llm/anthropic.h"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "json/tokenizer.h"
#include "json/writer.h"
#include "llm/call_ids.h"
#include "llm/compact_json.h"
#include "llm/content_parts.h"
#include "llm/http_error.h"
#include "llm/surrogates.h"
#include "llm/wire_cache.h"
#include "llm/wire_fields.h"

namespace brelm::llm::anthropic {

namespace pm = protocol::message;

namespace {

using namespace wire_fields;

// Writes back the fields that read_citation took from the stream. An absent optional is left out
// of the object rather than sent as null.
json::Value citation_block(const protocol::TextCitation& c) {
  json::Object out{{"type", "web_search_result_location"}, {"url", c.url}};
  if (c.title) out.insert_or_assign("title", *c.title);
  if (c.cited_text) out.insert_or_assign("cited_text", *c.cited_text);
  if (c.encrypted_index) out.insert_or_assign("encrypted_index", *c.encrypted_index);
  return out;
}

// The API refuses text blocks that are empty or only white space.
bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// A tool_use block's input must be an object, whatever the model sent (the
// log keeps that): no arguments (null) are {}, any other value is kept
// under "arguments".
json::Value object_input(const json::Value& arguments) {
  // Examples: {"q":1} passes unchanged, null becomes {}, and the string "abc" becomes
  // {"arguments":"abc"}.
  if (arguments.is_object()) return arguments;
  if (arguments.is_null()) return json::Object{};
  return json::Object{{"arguments", arguments}};
}

json::Value text_block(std::string text) {
  return json::Object{{"type", "text"}, {"text", std::move(text)}};
}

// What stands for a user message that would send nothing (a blank prompt):
// the API takes no message without content, nor a conversation that ends
// on the assistant's side under thinking.
constexpr std::string_view kEmptyMessageText = "[empty message]";

// The message put first when the conversation would begin on the
// assistant's side, which the API refuses.
constexpr std::string_view kLeadText =
    "[The conversation continues from an earlier point; the messages before this one are not "
    "included.]";

// Maps one stored block to its wire block; nullopt means the block is not sent and the caller must
// skip it. The visitor needs an overload for each kind the variant can hold, so a new block kind
// fails to compile until its wire form is decided here.
std::optional<json::Value> translate_block(const pm::ContentBlock& block,
                                           bool allow_unsigned_thinking, const RequestCallIds& ids) {
  struct Visitor {
    bool allow_unsigned;
    const RequestCallIds& ids;
    std::optional<json::Value> operator()(const pm::TextData& t) const {
      if (blank(t.text)) return std::nullopt;
      json::Object out{{"type", "text"}, {"text", protocol::text_value(t.text)}};
      // An empty list is left out, so plain text goes as a bare text block.
      if (!t.citations.empty()) {
        json::Array cites;
        for (const auto& c : t.citations) cites.push_back(citation_block(c));
        out.insert_or_assign("citations", std::move(cites));
      }
      return json::Value(std::move(out));
    }
    std::optional<json::Value> operator()(const pm::ReasoningData& r) const {
      // The order of the tests matters: redacted data wins over a signature, and only reasoning
      // that has neither depends on allow_unsigned. Without that permission the unsigned block is
      // dropped, not turned into text.
      if (r.redacted) return json::Object{{"type", "redacted_thinking"}, {"data", *r.redacted}};
      if (r.signature) {
        return json::Object{{"type", "thinking"}, {"thinking", r.text}, {"signature", *r.signature}};
      }
      if (!allow_unsigned) return std::nullopt;
      return json::Object{{"type", "thinking"}, {"thinking", r.text}};
    }
    std::optional<json::Value> operator()(const pm::ToolCall& c) const {
      // The id comes from the request's id table, not straight from the call. The matching
      // tool_result asks the same table, which is what keeps the two ends of a call paired on the
      // wire.
      return json::Object{{"type", "tool_use"},
                          {"id", ids.call(c)},
                          {"name", c.name},
                          {"input", object_input(c.arguments)}};
    }
    std::optional<json::Value> operator()(const protocol::ToolResultData& r) const {
      // message_pieces writes this same object by hand to share the rendered text, so a member
      // added or renamed here has to change there too.
      return json::Object{{"type", "tool_result"},
                          {"tool_use_id", ids.result(r)},
                          {"content", *r.rendered},
                          {"is_error", r.is_error}};
    }
    std::optional<json::Value> operator()(const pm::ImageData& i) const {
      return json::Object{
          {"type", "image"},
          {"source", json::Object{{"type", "base64"}, {"media_type", i.media_type}, {"data", i.data}}}};
    }
    std::optional<json::Value> operator()(const pm::FileRef& f) const {
      // A file reference goes as a text notice, which is why marked_message counts it among the
      // blocks that can carry a cache marker.
      return json::Object{{"type", "text"}, {"text", file_notice(f)}};
    }
    // A provider tool that another route ran cannot be handed back as the
    // API's own: it goes as text, as the OpenAI translators send it.
    std::optional<json::Value> operator()(const pm::ServerToolCall& c) const {
      if (!is_anthropic_server_tool_id(c.id)) {
        return text_block(fmt::format("[server tool call {}({})]", c.name, c.input.dump()));
      }
      return json::Object{
          {"type", "server_tool_use"}, {"id", c.id}, {"name", c.name}, {"input", object_input(c.input)}};
    }
    std::optional<json::Value> operator()(const pm::ServerToolResult& r) const {
      // The result is tested by the id of the call it answers, with the same check as the call
      // above, so a call and its result both go as text or both go as provider blocks.
      if (!is_anthropic_server_tool_id(r.tool_use_id)) return text_block(server_tool_result_text(r));
      // The kind of the stored content picks the block type, not the tool's name. An empty hit
      // list still goes out, as a web_search_tool_result with an empty content array.
      if (const auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(&r.content.value)) {
        json::Array content;
        for (const auto& h : *hits) {
          json::Object item{{"type", "web_search_result"}, {"url", h.url}};
          if (h.title) item.insert_or_assign("title", *h.title);
          if (h.page_age) item.insert_or_assign("page_age", *h.page_age);
          if (h.encrypted_content) item.insert_or_assign("encrypted_content", *h.encrypted_content);
          content.push_back(std::move(item));
        }
        return json::Object{{"type", "web_search_tool_result"},
                            {"tool_use_id", r.tool_use_id},
                            {"content", std::move(content)}};
      }
      // Content that is not a hit list must be a fetched page here: std::get throws for any other
      // alternative.
      const auto& page = std::get<protocol::WebFetchResult>(r.content.value);
      // The page is nested three deep: the tool result holds a web_fetch_result, which holds a
      // document, whose source holds the text. web_fetch_result_read takes the text from the same
      // place, /source/data inside the inner content.
      json::Object document{{"type", "document"},
                            {"source", json::Object{{"type", "text"}, {"data", page.content}}}};
      if (page.title) document.insert_or_assign("title", *page.title);
      json::Object result{{"type", "web_fetch_result"}, {"url", page.url}, {"content", std::move(document)}};
      if (page.retrieved_at) result.insert_or_assign("retrieved_at", *page.retrieved_at);
      return json::Object{{"type", "web_fetch_tool_result"},
                          {"tool_use_id", r.tool_use_id},
                          {"content", std::move(result)}};
    }
  };
  return std::visit(Visitor{allow_unsigned_thinking, ids}, block.value);
}

// Keeps the order of the specs. translate_pieces keeps the text made from this array, so the
// output should depend on nothing but the specs.
json::Array tools_array(const std::vector<protocol::ToolSpec>& tools) {
  json::Array out;
  for (const auto& t : tools) {
    out.push_back(json::Object{
        {"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
  }
  return out;
}

// Marks the last block of the last user message when it can carry a marker.
void mark_last_user_block(json::Array& messages, const json::Value& marker) {
  // Searches from the end and stops at the first user message it meets, whether or not that one
  // can be marked; an earlier user message is not tried instead.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json::Value* role = it->find("role");
    if (role == nullptr || !role->is_string() || role->as_string() != "user") continue;
    json::Value* content = it->as_object().find("content");
    if (content == nullptr || !content->is_array() || content->as_array().empty()) return;
    json::Value& last = content->as_array().back();
    const std::string* type = last.find("type") ? last.find("type")->if_string() : nullptr;
    // These types have to match the choice marked_message makes from the stored messages, or the
    // two ways of building a request would mark different blocks.
    if (type != nullptr && (*type == "text" || *type == "image" || *type == "tool_result")) {
      last.as_object().insert_or_assign("cache_control", marker);
    }
    return;
  }
}

// Translates the API's stop reason into the program's own. A reason not listed here ends as
// kError, so a new one has to be added before it can count as a normal end.
FinishReason map_stop_reason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return FinishReason::kStop;
  if (reason == "max_tokens") return FinishReason::kMaxTokens;
  if (reason == "tool_use") return FinishReason::kToolCalls;
  if (reason == "refusal") return FinishReason::kContentFilter;
  if (reason == "pause_turn") return FinishReason::kPaused;
  return FinishReason::kError;
}

// Reads the token and provider tool counts of one usage object. A value that is not an object
// gives a Usage with its default fields.
StreamChunk::Usage read_usage(const json::Value& usage) {
  StreamChunk::Usage u;
  if (!usage.is_object()) return u;
  u.input_tokens = count(usage.find("input_tokens"));
  u.output_tokens = count(usage.find("output_tokens"));
  u.cache_read_tokens = count(usage.find("cache_read_input_tokens"));
  u.cache_write_tokens = count(usage.find("cache_creation_input_tokens"));
  // The provider tool counts sit one level deeper than the token counts, inside server_tool_use.
  u.web_search_requests = count(json_pointer(usage, "/server_tool_use/web_search_requests"));
  u.web_fetch_requests = count(json_pointer(usage, "/server_tool_use/web_fetch_requests"));
  return u;
}

// Only the url is required: without a string url there is no citation, while the other three
// fields may be missing.
std::optional<protocol::TextCitation> read_citation(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto url = optional_string(*v, "url");
  if (!url) return std::nullopt;
  return protocol::TextCitation{std::move(*url), optional_string(*v, "title"),
                                optional_string(*v, "cited_text"),
                                optional_string(*v, "encrypted_index")};
}

// Content that is not an array, such as the single object that reports an error, gives no hits;
// the caller looks for the error code separately.
std::vector<protocol::WebSearchResultItem> search_results(const json::Value* content) {
  if (content == nullptr || !content->is_array()) return {};
  return web_search_result_blocks(content->as_array());
}

}  // namespace

// Decides how body_frame writes the thinking member and which output limit it falls back to. The
// mode comes from the request first, then from the levels the model lists.
ThinkingMode choose_thinking_mode(const ModelList& models, const LlmRequest& request) {
  // A chosen effort, or a request that does not ask for the default, leaves the matter to
  // reasoning_effort. When that is unset too, body_frame writes no thinking member.
  if (!request.wants_default_effort() || request.reasoning_effort) return ThinkingMode::kFromEffort;
  const config::ModelInfo* m = find_model(models, request.model);
  // An unknown model, or one without effort levels, gets no thinking member at all, not even a
  // disabled one.
  if (m == nullptr || m->reasoning_efforts.empty()) return ThinkingMode::kOmitted;
  // For a model listing "off" and "high" the result is kDisabled, wherever "off" stands in the
  // list. For one listing only "low" and "high" the loop finds nothing and thinking gets the
  // smallest budget instead.
  for (const auto& e : m->reasoning_efforts) {
    if (e.id == "off") return ThinkingMode::kDisabled;
  }
  return ThinkingMode::kMinimumBudget;
}

// Makes the marker put on cached blocks. Without a ttl no settings object is passed on; with "1h"
// the settings are {"ttl":"1h"}.
json::Value cache_control(const std::optional<std::string>& ttl) {
  if (!ttl) return cache_control_marker(nullptr);
  json::Value settings = json::Object{{"ttl", *ttl}};
  return cache_control_marker(&settings);
}

namespace {

// Whether `b` goes out as a block of its own.
bool block_sent(const pm::ContentBlock& b, bool allow_unsigned_thinking) {
  if (const auto* t = std::get_if<pm::TextData>(&b.value)) return !blank(t->text);
  if (const auto* r = std::get_if<pm::ReasoningData>(&b.value)) {
    return r->signature.has_value() || allow_unsigned_thinking;
  }
  return true;
}

// The message object of `m`, or nothing when it is not sent: a system
// message, or an assistant message none of whose blocks goes out (consecutive
// messages of one side are taken as one, so leaving one out keeps the
// order). A user message with nothing to send says so instead.
std::optional<json::Value> message_object(const protocol::Message& m, bool allow_unsigned_thinking,
                                          const RequestCallIds& ids) {
  if (m.role == pm::Role::kSystem) return std::nullopt;
  json::Array blocks;
  for (const auto& b : m.content) {
    // Blocks that translate to nothing are skipped here, so emptiness is judged below on what
    // really goes out and not on what the message stores.
    if (auto block = translate_block(b, allow_unsigned_thinking, ids)) blocks.push_back(std::move(*block));
  }
  const bool assistant = m.role == pm::Role::kAssistant;
  if (blocks.empty()) {
    if (assistant) return std::nullopt;
    blocks.push_back(text_block(std::string(kEmptyMessageText)));
  }
  // Every role other than system and assistant is sent as "user"; that is how tool result messages
  // reach the API.
  return json::Object{{"role", assistant ? "assistant" : "user"}, {"content", std::move(blocks)}};
}

// Whether the first message sent is the assistant's: the conversation then
// needs kLeadText before it.
bool needs_lead(const protocol::MessageList& messages, bool allow_unsigned_thinking) {
  for (const protocol::Message& m : messages) {
    if (m.role == pm::Role::kSystem) continue;
    if (m.role != pm::Role::kAssistant) return false;
    // An assistant message with nothing to send is passed over, and the next message decides.
    // Example: an assistant message of blank text followed by a user message needs no lead,
    // because the user message is the first one sent.
    for (const auto& b : m.content) {
      if (block_sent(b, allow_unsigned_thinking)) return true;
    }
  }
  return false;
}

json::Value lead_message() {
  return json::Object{{"role", "user"}, {"content", json::Array{text_block(std::string(kLeadText))}}};
}

}  // namespace

// Builds the whole conversation as a JSON array: the lead message if one is needed, then each
// message that has something to send, in stored order.
json::Array translate_messages(const protocol::MessageList& messages,
                               bool allow_unsigned_thinking) {
  json::Array out;
  if (needs_lead(messages, allow_unsigned_thinking)) out.push_back(lead_message());
  // Built from the whole list before any message is translated, so a call and its result, which
  // stand in different messages, get their ids from the same table.
  const RequestCallIds ids(messages, CallIdApi::kMessages);
  for (const protocol::Message& m : messages) {
    if (auto message = message_object(m, allow_unsigned_thinking, ids)) out.push_back(std::move(*message));
  }
  return out;
}

namespace {

// The body with `messages` as its conversation; with `tools_apart`, an
// empty stand-in for the tools (which are only the request's own then).
json::Object body_frame(const LlmRequest& request, const std::optional<std::string>& cache_ttl,
                        ThinkingMode mode, std::uint32_t thinking_budget, json::Array messages,
                        bool tools_apart) {
  // The system prompt in force alone: the ones it superseded stay in the
  // log, not in the request. The API refuses a blank one.
  std::optional<std::string> system;
  if (const protocol::Message* prompt = protocol::system_prompt_in_force(request.messages)) {
    system = prompt->text();
    if (blank(*system)) system.reset();
  }
  // Read only where max_tokens is known to be set; the 0 for an unset limit does not reach the
  // body.
  const std::uint32_t explicit_max = request.max_tokens.value_or(0);
  // The 4096 is the limit for a request that names none under kFromEffort. The other thinking
  // modes write max_tokens again further down.
  json::Object body{
      {"model", request.model},
      {"stream", true},
      {"max_tokens", request.max_tokens.value_or(4096)},
  };
  // The conversation goes in by move: a braced list would copy all of it,
  // and a long one is the largest thing a request holds.
  body.insert_or_assign("messages", std::move(messages));
  if (system) body.insert_or_assign("system", *system);

  // With tools_apart the caller puts the tools' text in place of the empty array, so the specs are
  // not translated here. That mode is used only without provider tools, so the local list stays
  // empty and does not overwrite the placeholder.
  json::Array tools = tools_apart ? json::Array() : tools_array(request.tools.specs());
  if (tools_apart) body.insert_or_assign("tools", json::Array());
  for (const auto& s : request.server_tools) {
    tools.push_back(json::Object{
        {"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", s.max_uses}});
  }
  // tools_apart counts as offering tools although the local list is empty. Without it a request
  // that forbids tool calls would lose its tool_choice on the pieces path.
  const bool offers_tools = tools_apart || !tools.empty();
  if (!tools.empty()) body.insert_or_assign("tools", std::move(tools));
  if (offers_tools && request.forbid_tool_calls) {
    body.insert_or_assign("tool_choice", json::Object{{"type", "none"}});
  }

  if (request.temperature) body.insert_or_assign("temperature", sampling_value(*request.temperature));
  if (request.top_p) body.insert_or_assign("top_p", sampling_value(*request.top_p));
  if (request.stop) {
    json::Array stop;
    for (const auto& s : *request.stop) stop.push_back(s);
    body.insert_or_assign("stop_sequences", std::move(stop));
  }

  // Each mode settles both the thinking member and max_tokens; only kFromEffort leaves the limit
  // set above as it is.
  switch (mode) {
    case ThinkingMode::kFromEffort:
      // "off" becomes a disabled thinking member. Any other level means adaptive thinking with the
      // level passed on unchanged as the effort, so it must already be the value the API expects.
      if (request.reasoning_effort) {
        if (*request.reasoning_effort == "off") {
          body.insert_or_assign("thinking", json::Object{{"type", "disabled"}});
        } else {
          body.insert_or_assign("thinking", json::Object{{"type", "adaptive"}});
          body.insert_or_assign("output_config",
                                json::Object{{"effort", *request.reasoning_effort}});
        }
      }
      break;
    case ThinkingMode::kDisabled:
      body.insert_or_assign("thinking", json::Object{{"type", "disabled"}});
      // Replaces the 4096 default: a request without its own limit gets just 64 tokens here, while
      // a given limit is kept as it is.
      body.insert_or_assign("max_tokens", request.max_tokens ? explicit_max : 64u);
      break;
    case ThinkingMode::kMinimumBudget: {
      body.insert_or_assign("thinking",
                            json::Object{{"type", "enabled"}, {"budget_tokens", thinking_budget}});
      // The limit has to hold the thinking budget and leave 64 tokens for the answer. With a
      // budget of 1024 the floor is 1088: a requested 1000 is raised to 1088, and a requested 4096
      // stays. The sum is made in 64 bits so that a very large budget cannot wrap round to a small
      // limit.
      const std::uint64_t floor = std::uint64_t{thinking_budget} + 64;
      body.insert_or_assign("max_tokens", request.max_tokens && explicit_max >= floor
                                              ? std::uint64_t{explicit_max}
                                              : floor);
      break;
    }
    // Differs from kFromEffort without an effort only in the limit: neither writes a thinking
    // member, but here an unset max_tokens becomes 64 rather than 4096.
    case ThinkingMode::kOmitted:
      body.insert_or_assign("max_tokens", request.max_tokens ? explicit_max : 64u);
      break;
  }

  // Having a key is what turns the cache markers on; its value is not written into this body.
  if (request.prompt_cache_key) {
    json::Value marker = cache_control(cache_ttl);
    // A marker needs a block to sit on, so the plain system string becomes an array of one text
    // block. The string is moved out first because the assignment then replaces the member it
    // lived in.
    if (json::Value* s = body.find("system")) {
      json::Value text = std::move(*s);
      *s = json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}, {"cache_control", marker}}};
    }
    // On the pieces path the array is empty at this point, so nothing is marked here;
    // translate_pieces marks its message through marked_message.
    if (json::Value* messages = body.find("messages"); messages && messages->is_array()) {
      mark_last_user_block(messages->as_array(), marker);
    }
  }
  return body;
}

// Where the cache marker goes: on the last message sent as a user message
// (tool results are; every user message is sent), when its last block can
// carry one.
struct MarkedMessage {
  // Index into the request's messages; unset when none of them takes the marker.
  std::optional<std::size_t> at;
  bool any_user = false;  // some message is sent as a user message
};
// Finds the message that mark_last_user_block would mark, but from the stored messages, so that
// only that one has to be written with a marker. The result tells apart a last user message that
// cannot carry one from a conversation with no user message at all.
MarkedMessage marked_message(const protocol::MessageList& messages, bool allow_unsigned_thinking) {
  // Counts down with the test before the decrement, so index 0 is visited and an empty list ends
  // at once without the unsigned index wrapping.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const protocol::Message& m = messages[i];
    if (m.role == pm::Role::kSystem || m.role == pm::Role::kAssistant) continue;
    const pm::ContentBlock* last = nullptr;
    // The marker belongs on the last block that is sent, not the last one stored. For a tool
    // result followed by a blank text, the tool result is the one to look at.
    for (const auto& b : m.content) {
      if (block_sent(b, allow_unsigned_thinking)) last = &b;
    }
    if (last == nullptr) return {i, true};  // sent as kEmptyMessageText
    const auto& v = last->value;
    // Another API's provider tool goes as text.
    const bool foreign_tool =
        (std::holds_alternative<pm::ServerToolCall>(v) && !is_anthropic_server_tool_id(std::get<pm::ServerToolCall>(v).id)) ||
        (std::holds_alternative<pm::ServerToolResult>(v) &&
         !is_anthropic_server_tool_id(std::get<pm::ServerToolResult>(v).tool_use_id));
    // All of these end up as text, image or tool_result blocks on the wire. A provider tool block
    // of this API's own does not, so it goes without a marker.
    if (foreign_tool || std::holds_alternative<pm::TextData>(v) || std::holds_alternative<pm::FileRef>(v) ||
        std::holds_alternative<pm::ImageData>(v) || std::holds_alternative<protocol::ToolResultData>(v)) {
      return {i, true};
    }
    // The search ends here even though nothing can be marked, since an earlier user message would
    // not be the last one.
    return {std::nullopt, true};
  }
  return {};
}

// The wire message of `m` as body pieces (nothing when it is not sent): a
// tool result's text is shared with the message, not copied. `marker`: the
// cache marker its last block carries.
http::BodyPieces message_pieces(const protocol::Message& m, bool allow_unsigned_thinking,
                                const json::Value* marker, const RequestCallIds& ids) {
  if (m.role == pm::Role::kSystem) return {};
  // Either value or result is set. A tool result is kept as a pointer into the message, because
  // building its JSON value would copy the text that is meant to be shared.
  struct Block {
    std::optional<json::Value> value;
    const protocol::ToolResultData* result = nullptr;
  };
  std::vector<Block> blocks;
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
      blocks.push_back({std::nullopt, r});
    } else if (auto v = translate_block(b, allow_unsigned_thinking, ids)) {
      blocks.push_back({std::move(v), nullptr});
    }
  }
  if (blocks.empty()) {
    if (m.role == pm::Role::kAssistant) return {};
    blocks.push_back({text_block(std::string(kEmptyMessageText)), nullptr});
  }
  // Only a last block held as a JSON value is marked here. A tool result is written by hand below
  // and takes its marker there, so a block is not marked twice.
  if (marker != nullptr && blocks.back().value) {
    blocks.back().value->as_object().insert_or_assign("cache_control", *marker);
  }
  PieceBuilder out;
  std::string& text = out.text();
  text += "{\"content\":[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) text += ',';
    if (blocks[i].value) {
      json::Writer(text).write_value(*blocks[i].value);
      continue;
    }
    // The members in key order, as every object is written.
    const protocol::ToolResultData& r = *blocks[i].result;
    text += '{';
    // The marker comes before the content because "cache_control" sorts first among the keys.
    if (marker != nullptr && i + 1 == blocks.size()) {
      text += "\"cache_control\":";
      json::Writer(text).write_value(*marker);
      text += ',';
    }
    text += "\"content\":\"";
    // The quotes round the shared text are written by hand: the literal above opens the string and
    // the one below closes it before adding is_error.
    out.share_escaped(r.rendered.share());
    text += r.is_error ? "\",\"is_error\":true" : "\",\"is_error\":false";
    text += ",\"tool_use_id\":";
    json::append_quoted(text, ids.result(r));
    text += ",\"type\":\"tool_result\"}";
  }
  text += m.role == pm::Role::kAssistant ? "],\"role\":\"assistant\"}" : "],\"role\":\"user\"}";
  return out.finish();
}

}  // namespace

// Builds the complete request as one JSON value, with the conversation and the tools inside it.
// Nothing here fails; the result type leaves room for an error all the same.
base::Result<json::Value, LlmError> translate(const LlmRequest& request,
                                              const std::optional<std::string>& cache_ttl,
                                              ThinkingMode mode, std::uint32_t thinking_budget,
                                              bool allow_unsigned_thinking) {
  return json::Value(body_frame(request, cache_ttl, mode, thinking_budget,
                                translate_messages(request.messages, allow_unsigned_thinking), false));
}

// Builds the same request as translate, but as pieces: the conversation and, when possible, the
// tools are written apart from the frame, so their text need not be built anew and copied into one
// string for each call.
http::BodyPieces translate_pieces(const LlmRequest& request, const std::optional<std::string>& cache_ttl,
                                  ThinkingMode mode, std::uint32_t thinking_budget,
                                  bool allow_unsigned_thinking) {
  // The tools' text is kept while it is theirs alone (no provider tools).
  std::shared_ptr<const std::string> tools;
  // With provider tools the pointer stays null, and body_frame then writes both kinds of tools
  // into one array itself.
  if (request.server_tools.empty()) {
    tools = tools_text(request, "anthropic", [](const std::vector<protocol::ToolSpec>& specs) {
      return json::to_string_exact(json::Value(tools_array(specs)));
    });
  }
  // The marked message is written for this call alone: the next call marks
  // a later one, and the kept text is the unmarked one.
  const RequestCallIds ids(request.messages, CallIdApi::kMessages);
  // kNone means that no message is replaced by a marked version; that holds without a cache key
  // and when the last user message cannot carry a marker.
  std::size_t marked_at = WireCache::Parts::kNone;
  http::BodyPieces marked;
  std::optional<http::BodyPieces> lead;
  bool mark_lead = false;
  if (request.prompt_cache_key) {
    const MarkedMessage at = marked_message(request.messages, allow_unsigned_thinking);
    if (at.at) {
      marked_at = *at.at;
      const json::Value marker = cache_control(cache_ttl);
      marked = message_pieces(request.messages[*at.at], allow_unsigned_thinking, &marker, ids);
    }
    // Matters only if a lead is sent at all: a conversation holding nothing but assistant messages
    // starts with the lead, which is then the one user message there is to mark.
    mark_lead = !at.any_user;  // the lead is then the last user message
  }
  if (needs_lead(request.messages, allow_unsigned_thinking)) {
    json::Value message = lead_message();
    if (mark_lead) {
      message.as_object().find("content")->as_array().back().as_object().insert_or_assign(
          "cache_control", cache_control(cache_ttl));
    }
    std::string text;
    json::Writer(text).write_value(message);
    lead = http::BodyPieces{http::BodyPiece::plain(std::make_shared<const std::string>(std::move(text)))};
  }
  // The frame is built with an empty conversation, and "messages" is filled in from the list
  // below.
  json::Object body = body_frame(request, cache_ttl, mode, thinking_budget, json::Array(), tools != nullptr);
  std::vector<ApartMember> apart;
  // The lambdas refer to ids, marked, lead and tools by reference, so they have to run before this
  // function returns.
  apart.push_back({"messages", [&](http::BodyPieces& out) {
                     const auto unmarked = [allow_unsigned_thinking, &ids](const protocol::Message& m) {
                       return message_pieces(m, allow_unsigned_thinking, nullptr, ids);
                     };
                     // The name differs with the flag because the flag changes what a message's
                     // text contains: unsigned reasoning is present under one name and absent
                     // under the other, and the two must not be taken for each other.
                     append_conversation_pieces(request, allow_unsigned_thinking ? "anthropic+unsigned" : "anthropic",
                                                unmarked, out, marked_at, &marked,
                                                lead ? &*lead : nullptr);
                   }});
  if (tools) apart.push_back({"tools", [&](http::BodyPieces& out) { out.push_back(http::BodyPiece::plain(tools)); }});
  return object_pieces(body, apart);
}

// Collects the readable hits in their order. An entry that is no object, has another type or lacks
// a string url is skipped, so one bad entry does not cost the others.
std::vector<protocol::WebSearchResultItem> web_search_result_blocks(const json::Array& entries) {
  std::vector<protocol::WebSearchResultItem> out;
  for (const json::Value& e : entries) {
    if (!e.is_object()) continue;
    const json::Value* type = e.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "web_search_result") continue;
    auto url = optional_string(e, "url");
    if (!url) continue;
    protocol::WebSearchResultItem item;
    item.url = std::move(*url);
    item.title = optional_string(e, "title");
    item.page_age = optional_string(e, "page_age");
    item.encrypted_content = optional_string(e, "encrypted_content");
    out.push_back(std::move(item));
  }
  return out;
}

// Reads a fetched page. Only the url is required; a page without readable text comes back with
// empty content rather than as a failure.
std::optional<protocol::WebFetchResult> web_fetch_result_read(const json::Value& content) {
  if (!content.is_object()) return std::nullopt;
  auto url = optional_string(content, "url");
  if (!url) return std::nullopt;
  protocol::WebFetchResult out;
  out.url = std::move(*url);
  out.retrieved_at = optional_string(content, "retrieved_at");
  if (const json::Value* inner = content.find("content")) {
    if (inner->is_object()) out.title = optional_string(*inner, "title");
    // The text is normally the data of a document's source; content that is itself a plain string
    // is taken as the text.
    if (const std::string* data = string_at(*inner, "/source/data")) {
      out.content = *data;
    } else if (inner->is_string()) {
      out.content = inner->as_string();
    }
  }
  return out;
}

// Looks for an error code in content of unknown shape. A string is parsed as JSON and searched
// again, an array gives the first code found in its entries, and an object is asked for
// "error_code" directly. For example, the string {"error_code":"unavailable"} gives unavailable,
// and a string that is not JSON gives nothing.
std::optional<std::string> find_error_code(const json::Value& content) {
  if (content.is_string()) {
    auto decoded = json::Value::parse(content.as_string());
    if (!decoded) return std::nullopt;
    return find_error_code(*decoded);
  }
  if (content.is_array()) {
    for (const json::Value& e : content.as_array()) {
      if (auto code = find_error_code(e)) return code;
    }
    return std::nullopt;
  }
  if (content.is_object()) return optional_string(content, "error_code");
  return std::nullopt;
}

// Decodes an event but builds values only for the top-level members listed in kRead; the others
// are passed over. parse_event sees nothing else, so a new top-level member it wants to read must
// be added to the list first.
base::Result<json::Value, json::Error> decode_event(std::string_view data) {
  static constexpr std::string_view kRead[] = {"index", "message", "usage", "delta",
                                               "content_block"};
  json::Tokenizer t(data, kStreamEventJson);
  // JSON that is not an object is still decoded and returned; parse_event then finds none of its
  // members and gives no chunks.
  if (t.peek() != json::Token::kBeginObject) {
    auto v = json::Value::read(t);
    if (!v) return v;
    if (t.next() != json::Token::kEnd) return base::Fail(t.error());
    return v;
  }
  t.next();
  json::Object out;
  for (;;) {
    json::Token k = t.next();
    if (k == json::Token::kEndObject) break;
    if (k != json::Token::kKey) return base::Fail(t.error());
    std::string_view key = t.string();
    bool wanted = false;
    for (std::string_view w : kRead) wanted = wanted || w == key;
    if (!wanted) {
      // A skipped member can still fail the event: text the tokenizer cannot get past is an error
      // even where the value is not wanted.
      if (!t.skip_value()) return base::Fail(t.error());
      continue;
    }
    // The key is copied before the value is read, because its view may point into the tokenizer's
    // buffer.
    std::string name(key);
    auto v = json::Value::read(t);
    if (!v) return v;
    // A repeated member replaces the earlier one, and the direct readers have to agree with that.
    out.insert_or_assign(std::move(name), std::move(*v));
  }
  // Text left over after the closing brace fails the whole event.
  if (t.next() != json::Token::kEnd) return base::Fail(t.error());
  return json::Value(std::move(out));
}

// Turns one decoded event into its chunks, often none. Tool input and provider tool results are
// only stored under the block's index here and come out at content_block_stop. An event name or
// block type not handled here gives an empty list, so kinds of events the code does not know do
// not break the stream.
std::vector<StreamChunk> parse_event(std::string_view name, json::Value data,
                                     ToolAccumulator& tools, ServerToolState& state) {
  std::vector<StreamChunk> out;
  const std::uint32_t index = count(data.is_object() ? data.find("index") : nullptr);
  if (name == "message_start") {
    // Usage can come at the start and again with message_delta; each is handed on as a chunk of
    // its own and nothing is added up here.
    if (const json::Value* usage = json_pointer(data, "/message/usage")) out.emplace_back(read_usage(*usage));
  } else if (name == "message_delta") {
    // In one message_delta the usage goes out before the finish, so a reader of the chunks has the
    // counts when it sees the end.
    if (const json::Value* usage = json_pointer(data, "/usage")) out.emplace_back(read_usage(*usage));
    if (const std::string* reason = string_at(data, "/delta/stop_reason")) {
      out.emplace_back(StreamChunk::Finish{map_stop_reason(*reason)});
    }
  } else if (name == "content_block_start") {
    const std::string* type = string_at(data, "/content_block/type");
    if (type == nullptr) return out;
    if (*type == "redacted_thinking") {
      // Sent whole at its start; it goes back with the history as it came.
      if (const std::string* redacted = string_at(data, "/content_block/data")) {
        out.emplace_back(StreamChunk::ReasoningRedacted{*redacted});
      }
    } else if (*type == "tool_use" || *type == "server_tool_use") {
      const std::string* id = string_at(data, "/content_block/id");
      const std::string* tool = string_at(data, "/content_block/name");
      // The two kinds of call go to different accumulators. This choice is made only here, and
      // later events of the block rely on it through has_call.
      ToolAccumulator& target = *type == "tool_use" ? tools : state.calls;
      // The empty last argument opens the entry with no input yet; the input arrives afterwards in
      // input_json_delta events that carry only the index.
      target.add_delta(index, id ? std::string_view(*id) : std::string_view(),
                       tool ? std::string_view(*tool) : std::string_view(), "");
    } else if (*type == "web_search_tool_result" || *type == "web_fetch_tool_result") {
      const std::string* use_id = string_at(data, "/content_block/tool_use_id");
      const json::Value* content = json_pointer(data, "/content_block/content");
      pm::ServerToolResult result;
      result.tool_use_id = use_id ? *use_id : std::string();
      if (*type == "web_search_tool_result") {
        // Hits and error are read from the same content: an array gives hits, while an object such
        // as {"error_code":"unavailable"} gives no hits but that code.
        result.tool = "web_search";
        result.content.value = search_results(content);
        if (content != nullptr) result.error = find_error_code(*content);
      } else {
        result.tool = "web_fetch";
        std::optional<protocol::WebFetchResult> page;
        if (content != nullptr) page = web_fetch_result_read(*content);
        if (page) {
          result.content.value = std::move(*page);
        } else {
          // Without a readable page the value still becomes a fetch result, an empty one, so the
          // content keeps the kind that belongs to the tool; the error code is looked for only in
          // this case.
          result.content.value = protocol::WebFetchResult{};
          if (content != nullptr) result.error = find_error_code(*content);
        }
      }
      // Held back until content_block_stop, because later deltas of this block may still add to
      // it.
      state.results.insert_or_assign(index, std::move(result));
    }
  } else if (name == "content_block_delta") {
    const std::string* type = string_at(data, "/delta/type");
    if (type == nullptr) return out;
    if (*type == "text_delta") {
      // string_at found /delta/type, so data and its delta are objects and the unchecked accesses
      // hold. They give a mutable value, so the text is moved out rather than copied.
      json::Value* text = data.as_object().find("delta")->as_object().find("text");
      if (text != nullptr && text->is_string()) {
        out.emplace_back(StreamChunk::Text{std::move(text->as_string())});
      }
    } else if (*type == "thinking_delta") {
      if (const std::string* t = string_at(data, "/delta/thinking")) {
        out.emplace_back(StreamChunk::Reasoning{*t});
      }
    } else if (*type == "signature_delta") {
      if (const std::string* s = string_at(data, "/delta/signature")) {
        out.emplace_back(StreamChunk::ReasoningSignature{*s});
      }
    } else if (*type == "citations_delta") {
      if (auto c = read_citation(json_pointer(data, "/delta/citation"))) {
        out.emplace_back(StreamChunk::Citation{std::move(*c)});
      }
    } else if (*type == "input_json_delta") {
      if (const std::string* part = string_at(data, "/delta/partial_json")) {
        // The delta does not say which kind of tool it feeds, so the index decides: a block opened
        // as a provider call is in state.calls, and the rest goes to the ordinary tools.
        ToolAccumulator& target = state.calls.has_call(index) ? state.calls : tools;
        target.add_delta(index, std::nullopt, std::nullopt, *part);
      }
    } else if (*type == "web_search_tool_result") {
      const json::Value* content = json_pointer(data, "/delta/content");
      if (content == nullptr || !content->is_array()) return out;
      auto it = state.results.find(index);
      if (it == state.results.end()) return out;
      // Hits from a delta are added to those the block started with. If a fetched page is stored
      // under this index, get_if gives null and nothing is added.
      if (auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(&it->second.content.value)) {
        for (auto& h : search_results(content)) hits->push_back(std::move(h));
      }
      // The first error code found is kept.
      if (!it->second.error) it->second.error = find_error_code(*content);
    } else if (*type == "web_fetch_tool_result") {
      const json::Value* content = json_pointer(data, "/delta/content");
      if (content == nullptr) return out;
      auto it = state.results.find(index);
      if (it == state.results.end()) return out;
      if (auto page = web_fetch_result_read(*content)) {
        // A page in a delta replaces the stored one as a whole, unlike search hits, which add up.
        it->second.content.value = std::move(*page);
      } else if (!it->second.error) {
        it->second.error = find_error_code(*content);
      }
    }
  } else if (name == "content_block_stop") {
    // The entry is erased once handed on, so a later block with the same index does not pick up an
    // old result.
    if (auto it = state.results.find(index); it != state.results.end()) {
      out.emplace_back(StreamChunk::ServerToolResult{std::move(it->second)});
      state.results.erase(it);
    }
    // A provider call is gathered as an ordinary ToolCall and changes its type only here, when its
    // input is complete.
    if (auto finished = state.calls.finish_one(index)) {
      pm::ToolCall& call = finished->call;
      out.emplace_back(StreamChunk::ServerToolCall{
          pm::ServerToolCall{std::move(call.id), std::move(call.name), std::move(call.arguments)}});
    }
    if (auto call = tools.finish_one(index)) out.emplace_back(std::move(*call));
  }
  return out;
}

namespace {

// The delta types whose payload is a single string; the direct readers handle these alone. A new
// kind needs its entry in delta_kind, payload_key, kind_of_payload and kPayloadKinds, and a case
// in both switches that hand out chunks.
enum class DeltaKind : std::uint8_t { kOther, kText, kThinking, kSignature, kInputJson };

DeltaKind delta_kind(std::string_view type) {
  if (type == "text_delta") return DeltaKind::kText;
  if (type == "thinking_delta") return DeltaKind::kThinking;
  if (type == "signature_delta") return DeltaKind::kSignature;
  if (type == "input_json_delta") return DeltaKind::kInputJson;
  return DeltaKind::kOther;
}

// The member of a delta that carries its payload.
std::string_view payload_key(DeltaKind kind) {
  switch (kind) {
    case DeltaKind::kText: return "text";
    case DeltaKind::kThinking: return "thinking";
    case DeltaKind::kSignature: return "signature";
    case DeltaKind::kInputJson: return "partial_json";
    case DeltaKind::kOther: break;
  }
  return {};
}

// The kind whose payload member `key` names; kOther for any other member.
DeltaKind kind_of_payload(std::string_view key) {
  // The length picks the one name worth comparing, so most other keys are turned away without
  // looking at their characters. The names here must stay those of payload_key.
  switch (key.size()) {
    case 4: return key == "text" ? DeltaKind::kText : DeltaKind::kOther;
    case 8: return key == "thinking" ? DeltaKind::kThinking : DeltaKind::kOther;
    case 9: return key == "signature" ? DeltaKind::kSignature : DeltaKind::kOther;
    case 12: return key == "partial_json" ? DeltaKind::kInputJson : DeltaKind::kOther;
    default: return DeltaKind::kOther;
  }
}

// The order fixes the slots of FlatDelta::payloads: the payload of kPayloadKinds[i] is stored in
// payloads[i].
constexpr DeltaKind kPayloadKinds[] = {DeltaKind::kText, DeltaKind::kThinking, DeltaKind::kSignature,
                                       DeltaKind::kInputJson};

// What the direct reading of a content_block_delta found.
struct FlatDelta {
  // Stays 0 when the event has no index, or has one that is not an unsigned integer.
  std::uint32_t index = 0;
  bool has_delta = false;
  std::optional<std::string> type;  // only when the member is a string
  // The last member of each payload name (as kPayloadKinds), when it is a
  // string; the type, which may come after it, picks one.
  std::optional<std::string> payloads[std::size(kPayloadKinds)];
};

// Reads `{"delta":{...scalars...}, "index":n, "type":...}`; false when the
// text is anything else (including invalid), so the tree path decides.
bool read_flat_delta(std::string_view data, FlatDelta& out) {
  // Reads into out as it goes, so after false the contents of out are incomplete and must not be
  // used.
  json::Tokenizer t(data, kStreamEventJson);
  if (t.next() != json::Token::kBeginObject) return false;
  for (;;) {
    json::Token k = t.next();
    if (k == json::Token::kEndObject) break;
    if (k != json::Token::kKey) return false;
    std::string_view key = t.string();
    if (key == "index") {
      json::Token v = t.next();
      if (!json::is_scalar(v)) return false;
      out.index = v == json::Token::kU64 ? static_cast<std::uint32_t>(t.u64()) : 0;
    } else if (key == "delta") {
      if (t.next() != json::Token::kBeginObject) return false;
      // A repeated "delta" replaces the earlier one as a whole.
      out.has_delta = true;
      // Both the type and the payloads are cleared, or a payload of the first delta could be
      // paired with the type of the second.
      out.type.reset();
      for (auto& p : out.payloads) p.reset();
      for (;;) {
        json::Token dk = t.next();
        if (dk == json::Token::kEndObject) break;
        if (dk != json::Token::kKey) return false;
        // The key is matched before the value is read: an escaped key's
        // text lives in the tokenizer's buffer, which the value reuses.
        std::optional<std::string>* slot = nullptr;
        const std::string_view name = t.string();
        const bool is_type = name == "type";
        for (std::size_t i = 0; i < std::size(kPayloadKinds); ++i) {
          if (name == payload_key(kPayloadKinds[i])) slot = &out.payloads[i];
        }
        if (is_type) slot = &out.type;
        json::Token v = t.next();
        // A nested object or array means a delta such as a citation, which needs the tree path.
        if (!json::is_scalar(v)) return false;
        // The value has been consumed by now, so a scalar under an unknown name needs nothing
        // more.
        if (slot == nullptr) continue;
        if (v == json::Token::kString) {
          *slot = t.take_string();
        } else {
          // A later non-string member hides an earlier string of that name.
          slot->reset();
        }
      }
    } else if (key == "message" || key == "usage" || key == "content_block") {
      // Read as trees by decode_event, where nesting is limited; leave them
      // to it so both paths fail alike.
      return false;
    } else if (!t.skip_value()) {
      return false;
    }
  }
  // Anything after the closing brace also gives false, which leaves it to decode_event to report
  // the error.
  return t.next() == json::Token::kEnd;
}

// The quick reading of the common content_block_delta: an "index", a
// "delta" of scalars whose string "type" names a payload kind and whose
// payload is a string, other top-level members passed over. Hands out what
// read_flat_delta's reading gives for it; false (nothing handed out) for
// any other text.
bool read_quick_delta(std::string_view data, ToolAccumulator& tools, ServerToolState& state,
                      std::vector<StreamChunk>& out) {
  // Results are kept in locals until the whole text has been accepted. A refusal halfway therefore
  // leaves out and the accumulators untouched, and the next reader can start over without handing
  // anything out twice.
  compact::Reader r(data);
  if (!r.open_object()) return false;
  std::uint64_t index = 0;
  bool has_index = false;
  bool has_delta = false;
  compact::String type;
  bool has_type = false;
  compact::String payload;
  DeltaKind payload_kind = DeltaKind::kOther;
  std::string_view key;
  for (;;) {
    const compact::Reader::Step step = r.next_member(key);
    if (step == compact::Reader::Step::kClose) break;
    if (step == compact::Reader::Step::kNo) return false;
    if (key == "delta") {
      // Repeated members are refused rather than resolved: the rule that the last one wins is left
      // to read_flat_delta. The same goes for a repeated type, index or payload.
      if (has_delta || !r.open_object()) return false;
      has_delta = true;
      for (;;) {
        const compact::Reader::Step in = r.next_member(key);
        if (in == compact::Reader::Step::kClose) break;
        if (in == compact::Reader::Step::kNo) return false;
        if (key == "type") {
          if (has_type || !r.string(type)) return false;
          has_type = true;
          continue;
        }
        const DeltaKind kind = kind_of_payload(key);
        if (kind == DeltaKind::kOther) {
          if (!r.skip(true)) return false;
          continue;
        }
        // One payload member, a string.
        if (payload_kind != DeltaKind::kOther || !r.string(payload)) return false;
        payload_kind = kind;
      }
    } else if (key == "index") {
      if (has_index || !r.u64(index)) return false;
      has_index = true;
    } else if (key == "message" || key == "usage" || key == "content_block") {
      return false;
    } else if (!r.skip()) {
      return false;
    }
  }
  if (!r.at_end() || !has_type) return false;
  const DeltaKind kind = delta_kind(type.view);
  // The type and the payload may come in either order, so they are compared only at the end. A
  // text_delta that carries "thinking" but no "text" is refused here, and read_flat_delta then
  // gives no chunk for it.
  if (kind == DeltaKind::kOther || kind != payload_kind) return false;
  switch (kind) {
    case DeltaKind::kText: out.emplace_back(StreamChunk::Text{payload.take()}); break;
    case DeltaKind::kThinking: out.emplace_back(StreamChunk::Reasoning{payload.take()}); break;
    case DeltaKind::kSignature: out.emplace_back(StreamChunk::ReasoningSignature{payload.take()}); break;
    case DeltaKind::kInputJson: {
      // The index matters only for tool input; the other kinds are handed out without it. It is
      // cut to 32 bits just as read_flat_delta does, so both readers reach the same entry.
      const auto at = static_cast<std::uint32_t>(index);
      ToolAccumulator& target = state.calls.has_call(at) ? state.calls : tools;
      target.add_delta(at, std::nullopt, std::nullopt, payload.view);
      break;
    }
    case DeltaKind::kOther: break;
  }
  return true;
}

}  // namespace

// Reads one event and appends its chunks to out, keeping what is already there. A
// content_block_delta goes through up to three readers, from the quickest to the most general, and
// each must give the same chunks for a text it accepts. Errors come from decode_event alone,
// before any chunk is added or tool state changed.
base::Result<void, json::Error> read_event(std::string_view name, std::string_view data,
                                           ToolAccumulator& tools, ServerToolState& state,
                                           std::vector<StreamChunk>& out) {
  if (name == "content_block_delta") {
    if (read_quick_delta(data, tools, state, out)) return {};
    FlatDelta flat;
    if (read_flat_delta(data, flat)) {
      // Valid JSON without a delta or without a string type is not an error; like parse_event, it
      // gives no chunks.
      if (!flat.has_delta || !flat.type) return {};
      DeltaKind kind = delta_kind(*flat.type);
      if (kind != DeltaKind::kOther) {
        std::optional<std::string>* payload = nullptr;
        for (std::size_t i = 0; i < std::size(kPayloadKinds); ++i) {
          if (kPayloadKinds[i] == kind) payload = &flat.payloads[i];
        }
        // A known type whose payload is missing or not a string also gives nothing.
        if (payload == nullptr || !*payload) return {};
        switch (kind) {
          case DeltaKind::kText: out.emplace_back(StreamChunk::Text{std::move(**payload)}); break;
          case DeltaKind::kThinking: out.emplace_back(StreamChunk::Reasoning{std::move(**payload)}); break;
          case DeltaKind::kSignature:
            out.emplace_back(StreamChunk::ReasoningSignature{std::move(**payload)});
            break;
          case DeltaKind::kInputJson: {
            ToolAccumulator& target = state.calls.has_call(flat.index) ? state.calls : tools;
            target.add_delta(flat.index, std::nullopt, std::nullopt, **payload);
            break;
          }
          case DeltaKind::kOther: break;
        }
        return {};
      }
      // Other delta types (citations, provider tool results) carry nested
      // members; the tree path reads them.
    }
  }
  // Reached by each event other than content_block_delta, and by deltas that both direct readers
  // left alone.
  auto decoded = decode_event(data);
  if (!decoded) return base::Fail(std::move(decoded).error());
  for (StreamChunk& chunk : parse_event(name, std::move(*decoded), tools, state)) {
    out.push_back(std::move(chunk));
  }
  return {};
}

// For callers that want the chunks of a single event as a list of their own. Tool input is still
// gathered in tools and state, so those must be kept from one call to the next.
base::Result<std::vector<StreamChunk>, json::Error> read_event(std::string_view name,
                                                               std::string_view data,
                                                               ToolAccumulator& tools,
                                                               ServerToolState& state) {
  std::vector<StreamChunk> out;
  if (auto read = read_event(name, data, tools, state, out); !read) return base::Fail(std::move(read).error());
  return out;
}

}  // namespace brelm::llm::anthropic
