/*
 * Turns an LlmRequest into the JSON body of a streaming chat-completions call, and turns the
 * events streamed back into StreamChunk values. The body comes out either as one JSON tree
 * (translate) or as shared text pieces (translate_pieces), and both rest on body_frame,
 * system_message and append_rest, so that they agree member for member. On the way back there are
 * also two paths: decode_chunk with chunk_error and parse_chunk goes through a tree, while
 * read_event reads the text directly. Fragments of tool calls gather in a ToolAccumulator that the
 * caller keeps from one event to the next, and they are handed out when a finish reason arrives.
 */
#include "llm/openai_completions.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "json/tokenizer.h"
#include "llm/call_ids.h"
#include "llm/compact_json.h"
#include "llm/content_parts.h"
#include "llm/http_error.h"
#include "llm/surrogates.h"
#include "llm/wire_cache.h"
#include "llm/wire_fields.h"
#include "json/writer.h"
#include "log/log.h"

namespace brelm::llm::openai_completions {

namespace pm = protocol::message;

namespace {

using namespace wire_fields;

// The return after the switch answers for a value outside the four enumerators, which then goes
// out as "user".
std::string_view role_name(pm::Role role) {
  switch (role) {
    case pm::Role::kSystem: return "system";
    case pm::Role::kUser: return "user";
    case pm::Role::kAssistant: return "assistant";
    case pm::Role::kTool: return "tool";
  }
  return "user";
}

// Decides in append_rest whether a user message is sent as an array of content parts or as a plain
// string; one image or file block is enough.
bool has_image_or_file(const protocol::Message& m) {
  for (const auto& b : m.content) {
    if (std::holds_alternative<pm::ImageData>(b.value) ||
        std::holds_alternative<pm::FileRef>(b.value)) {
      return true;
    }
  }
  return false;
}

// Whether every block of `m` is a tool result (and there is one): the
// message is then its results alone.
bool only_results(const protocol::Message& m) {
  // std::all_of is true for an empty range, so without the emptiness test a message with no blocks
  // would count as results alone and vanish from the request. As it is, such a message still
  // reaches append_rest and gets its element.
  return !m.content.empty() && std::all_of(m.content.begin(), m.content.end(), [](const auto& b) {
           return std::holds_alternative<protocol::ToolResultData>(b.value);
         });
}

// What a message adds besides its tool results.
void append_rest(const protocol::Message& m, const RequestCallIds& ids, json::Array& out);

// The system prompt in force, first: the ones it superseded stay in the
// log, not in the request, and some servers' chat templates take a system
// message only at the start.
std::optional<json::Value> system_message(const LlmRequest& request) {
  const protocol::Message* prompt = protocol::system_prompt_in_force(request.messages);
  // With no prompt in force the callers add nothing, so the message array starts with the
  // conversation itself.
  if (prompt == nullptr) return std::nullopt;
  return json::Object{{"role", "system"}, {"content", prompt->text()}};
}

// One message can become several wire elements, because each tool result needs its own element
// with the role "tool". A message with two results and a text block gives three: the two results
// in block order, then the rest.
void append_messages(const protocol::Message& m, const RequestCallIds& ids, json::Array& out) {
  if (m.role == pm::Role::kSystem) return;  // system_message() stands for them
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
      // The rendered text is copied into the tree here; message_pieces makes the same element but
      // shares the text instead.
      out.push_back(json::Object{{"role", "tool"}, {"tool_call_id", ids.result(*r)}, {"content", *r->rendered}});
    }
  }
  // A message of results alone stops here, otherwise append_rest would add one more element for it
  // under the message's own role.
  if (!only_results(m)) append_rest(m, ids, out);
}

// Adds exactly one element on each path. An assistant message with tool calls is tried first, then
// one with reasoning, then a user message with images or files; whatever is left goes out as a
// role and plain text.
void append_rest(const protocol::Message& m, const RequestCallIds& ids, json::Array& out) {
  if (m.role == pm::Role::kAssistant) {
    auto calls = m.tool_calls();
    std::string text = m.text();
    std::string reasoning = m.reasoning_text();
    if (!calls.empty()) {
      json::Array wire_calls;
      for (const pm::ToolCall* c : calls) {
        wire_calls.push_back(json::Object{
            {"id", ids.call(*c)},
            {"type", "function"},
            {"function", json::Object{{"name", c->name}, {"arguments", c->arguments.dump()}}}});
      }
      json::Object msg{{"role", "assistant"}, {"tool_calls", std::move(wire_calls)}};
      // Next to tool calls, an empty text leaves "content" out altogether. In the reasoning-only
      // case below, "content" is written even when it is empty.
      if (!text.empty()) msg.insert_or_assign("content", std::move(text));
      if (!reasoning.empty()) msg.insert_or_assign("reasoning_content", std::move(reasoning));
      out.push_back(std::move(msg));
      return;
    }
    if (!reasoning.empty()) {
      out.push_back(json::Object{{"role", "assistant"},
                                 {"content", std::move(text)},
                                 {"reasoning_content", std::move(reasoning)}});
      return;
    }
  }
  // Only the user role gets content parts; an image or file in a message of another role falls
  // through to the last line, which sends text() alone.
  if (m.role == pm::Role::kUser && has_image_or_file(m)) {
    out.push_back(json::Object{{"role", "user"}, {"content", completions_content_parts(m)}});
    return;
  }
  out.push_back(json::Object{{"role", role_name(m.role)}, {"content", m.text()}});
}

// Any reason not listed, the empty string included, becomes kError, so a new value from a server
// shows up as an error rather than as a normal stop.
FinishReason map_finish(std::string_view reason) {
  if (reason == "stop") return FinishReason::kStop;
  if (reason == "length") return FinishReason::kMaxTokens;
  if (reason == "tool_calls") return FinishReason::kToolCalls;
  if (reason == "content_filter") return FinishReason::kContentFilter;
  return FinishReason::kError;
}

// The prompt count on the wire includes the cached tokens, while Usage keeps the two apart. With
// prompt_tokens 1000 and cached_tokens 800, input_tokens is 200 and cache_read_tokens is 800.
// ChunkReader::emit does the same sum and has to change along with this.
StreamChunk::Usage read_usage(const json::Value& usage) {
  std::uint32_t cached = count(json_pointer(usage, "/prompt_tokens_details/cached_tokens"));
  // Some servers report cache hits under this flat name. It is looked at when the nested count is
  // missing or zero, and the nested one wins otherwise.
  if (cached == 0) cached = count(usage.find("prompt_cache_hit_tokens"));
  const json::Value* prompt = usage.find("prompt_tokens");
  std::uint32_t prompt_tokens = count(prompt);
  StreamChunk::Usage u;
  // The counts are unsigned, so a server that reports more cached than prompt tokens would make
  // the difference wrap to a huge number; it reads as 0 instead.
  u.input_tokens = prompt_tokens >= cached ? prompt_tokens - cached : 0;
  u.output_tokens = count(usage.find("completion_tokens"));
  u.cache_read_tokens = cached;
  if (const json::Value* details = usage.find("completion_tokens_details");
      details != nullptr && details->is_object()) {
    u.reasoning_tokens = count(details->find("reasoning_tokens"));
  }
  return u;
}

}  // namespace

namespace {

// Every member of the body but "messages" (and "tools" unless `with_tools`).
json::Object body_frame(const LlmRequest& request, bool zai_thinking, bool send_prompt_cache_key,
                        bool log_omission, bool with_tools);

// Gives the value of the "tools" member for both forms of the body: body_frame puts the array in
// the tree, and tools_text writes it out as text.
json::Array tools_array(const std::vector<protocol::ToolSpec>& tools) {
  json::Array out;
  for (const auto& t : tools) {
    out.push_back(json::Object{
        {"type", "function"},
        {"function", json::Object{{"name", t.name},
                                  {"description", t.description},
                                  {"parameters", t.parameters}}}});
  }
  return out;
}

std::string tools_text(const std::vector<protocol::ToolSpec>& tools) {
  return json::to_string_exact(json::Value(tools_array(tools)));
}

// What one message adds to the body's message array, comma-separated, as
// body pieces: a tool result's text is not written out but shared with
// the message (an escaped piece), so that neither the wire cache nor a
// request holds a copy of it.
http::BodyPieces message_pieces(const protocol::Message& m, const RequestCallIds& ids) {
  // Returning no pieces must match append_messages, which skips system messages too; the prompt in
  // force goes in once, ahead of the conversation.
  if (m.role == pm::Role::kSystem) return {};  // the lead stands for them
  PieceBuilder out;
  // This refers to the builder's own buffer, so what is appended before and after share_escaped
  // lands on either side of the shared piece.
  std::string& text = out.text();
  bool any = false;
  for (const auto& b : m.content) {
    const auto* r = std::get_if<protocol::ToolResultData>(&b.value);
    if (r == nullptr) continue;
    // {"content":…,"role":"tool","tool_call_id":…}: the members in the
    // order every object is written in (by key), as append_messages makes
    // the element.
    if (any) text += ',';
    any = true;
    // The quotes around the content are written by hand, the opening one here and the closing one
    // in the literal after the shared piece, since that piece supplies only what stands between
    // them.
    text += "{\"content\":\"";
    out.share_escaped(r->rendered.share());
    text += "\",\"role\":\"tool\",\"tool_call_id\":";
    json::append_quoted(text, ids.result(*r));
    text += '}';
  }
  if (!only_results(m)) {
    json::Array rest;
    append_rest(m, ids, rest);
    json::Writer w(text);
    // The empty raw write makes the writer count one value as already written, so it puts a comma
    // before the first element of the rest. Without it that element would follow the last result's
    // closing brace directly.
    if (any) w.write_raw("");  // the results stand before the rest
    for (const json::Value& e : rest) w.write_value(e);
  }
  return out.finish();
}

}  // namespace

base::Result<json::Value, LlmError> translate(const LlmRequest& request, bool zai_thinking,
                                              bool send_prompt_cache_key, bool log_omission) {
  json::Array messages;
  if (auto system = system_message(request)) messages.push_back(std::move(*system));
  // Built from the whole message list before any message is translated, because the ids of calls
  // and of their results in different messages have to agree.
  const RequestCallIds ids(request.messages, CallIdApi::kCompletions);
  for (const auto& m : request.messages) append_messages(m, ids, messages);
  // The frame is asked for the tools as well here, since in this form the whole body is one tree.
  json::Object body =
      body_frame(request, zai_thinking, send_prompt_cache_key, log_omission, true);
  // The conversation goes in by move: a braced list would copy all of it,
  // and a long one is the largest thing a request holds.
  body.insert_or_assign("messages", std::move(messages));
  return json::Value(std::move(body));
}

// Builds the same body as translate, but as pieces of text, so that long tool results and the tool
// list are shared rather than copied. The "messages" and "tools" members are written by callbacks,
// and object_pieces sets them in their places in the frame.
http::BodyPieces translate_pieces(const LlmRequest& request, bool zai_thinking,
                                  bool send_prompt_cache_key, bool log_omission) {
  // The local tools_text is passed as the function that does the writing; the result is held by
  // shared pointer and later goes into the body as a piece without a copy.
  const std::shared_ptr<const std::string> tools = llm::tools_text(request, "openai_completions", tools_text);
  json::Object body =
      body_frame(request, zai_thinking, send_prompt_cache_key, log_omission, false);
  // Empty stand-ins hold the places of the members written apart.
  body.insert_or_assign("messages", json::Array());
  std::vector<ApartMember> apart;
  std::optional<http::BodyPieces> lead;
  // The system message is made into a piece of its own and handed over as the lead, since
  // message_pieces returns nothing for system messages.
  if (auto system = system_message(request)) {
    std::string text;
    json::Writer(text).write_value(*system);
    lead = http::BodyPieces{http::BodyPiece::plain(std::make_shared<const std::string>(std::move(text)))};
  }
  const RequestCallIds ids(request.messages, CallIdApi::kCompletions);
  // The callbacks hold ids, lead and tools by reference, so they have to run before this function
  // returns. They do, as object_pieces is given them while those locals still exist.
  apart.push_back({"messages", [&](http::BodyPieces& out) {
                     const auto translate_one = [&ids](const protocol::Message& m) { return message_pieces(m, ids); };
                     append_conversation_pieces(request, "openai_completions", translate_one, out,
                                                WireCache::Parts::kNone, nullptr,
                                                lead ? &*lead : nullptr);
                   }});
  // With no tools the member is left out entirely, as body_frame does for the tree form, rather
  // than sent as an empty array.
  if (tools && !tools->empty()) {
    body.insert_or_assign("tools", json::Array());
    apart.push_back({"tools", [&](http::BodyPieces& out) { out.push_back(http::BodyPiece::plain(tools)); }});
  }
  return object_pieces(body, apart);
}

// Joins the pieces into one string, which does copy the shared texts; it suits callers that need
// the body in one stretch.
std::string translate_text(const LlmRequest& request, bool zai_thinking, bool send_prompt_cache_key,
                           bool log_omission) {
  return joined_text(translate_pieces(request, zai_thinking, send_prompt_cache_key, log_omission));
}

namespace {

// Members the request leaves unset are not written, so the server's own defaults apply to them. A
// sampling value that is set to 0 is still sent, because the tests ask whether there is a value,
// not what it is.
json::Object body_frame(const LlmRequest& request, bool zai_thinking, bool send_prompt_cache_key,
                        bool log_omission, bool with_tools) {
  json::Object body{
      {"model", request.model},
      {"stream", true},
      {"stream_options", json::Object{{"include_usage", true}}},
  };
  if (!request.tools.empty() && with_tools) body.insert_or_assign("tools", tools_array(request.tools.specs()));
  // The tool list stays in the body when calls are forbidden; only "tool_choice" changes. It is
  // tied to having tools, so it is not sent on its own.
  if (!request.tools.empty() && request.forbid_tool_calls) body.insert_or_assign("tool_choice", "none");
  if (request.temperature) body.insert_or_assign("temperature", sampling_value(*request.temperature));
  if (request.max_tokens) body.insert_or_assign("max_tokens", *request.max_tokens);
  if (request.top_p) body.insert_or_assign("top_p", sampling_value(*request.top_p));
  if (request.stop) {
    json::Array stop;
    for (const auto& s : *request.stop) stop.push_back(s);
    body.insert_or_assign("stop", std::move(stop));
  }
  // With zai_thinking, "off" gives a "thinking" member of type "disabled" and no
  // "reasoning_effort", while an effort such as "high" gives type "enabled" and "reasoning_effort"
  // "high". Without the flag the string is passed on unchanged, "off" included.
  if (request.reasoning_effort) {
    const std::string& effort = *request.reasoning_effort;
    if (!zai_thinking) {
      body.insert_or_assign("reasoning_effort", effort);
    } else if (effort == "off") {
      body.insert_or_assign("thinking", json::Object{{"type", "disabled"}});
    } else {
      body.insert_or_assign("thinking",
                            json::Object{{"type", "enabled"}, {"clear_thinking", false}});
      body.insert_or_assign("reasoning_effort", effort);
    }
  }
  if (send_prompt_cache_key && request.prompt_cache_key) {
    body.insert_or_assign("prompt_cache_key", *request.prompt_cache_key);
  }
  if (!request.server_tools.empty() && log_omission) {
    // Left out where the user chose them is worth a warning; left out
    // where only the default offered them is what this API always does.
    BRELM_LOG(any_asked(request.server_tools) ? log::Level::warn : log::Level::debug, "llm::openai_completions::request",
              "openai completions: server tools are not supported by this API and were omitted",
              {{"count", request.server_tools.size()}});
  }
  return body;
}

}  // namespace

namespace {

// Which members of a JSON object get built; the others are validated and
// skipped. A shape without members builds the whole value; `first_only`
// builds only the first element of an array (with `members` applied to it).
struct Shape {
  // Left implicit so that the tables below can be written as nested braces, with a bare key
  // meaning that its value is built whole.
  constexpr Shape(std::string_view k, std::span<const Shape> m = {}, bool first = false)
      : key(k), members(m), first_only(first) {}
  std::string_view key;
  std::span<const Shape> members;
  bool first_only;
};

constexpr Shape kDeltaMembers[] = {{"content"}, {"reasoning_content"}, {"tool_calls"}};
constexpr Shape kChoiceMembers[] = {{"delta", kDeltaMembers}, {"finish_reason"}};
// Each table holds spans of the ones above it, so they must be declared in this order and must
// outlive every reader; constants at namespace scope do both. What is not named here never reaches
// parse_chunk or chunk_error, so a new field has to be added here and in ChunkReader.
constexpr Shape kChunkMembers[] = {{"choices", kChoiceMembers, true}, {"error"}, {"usage"}};

base::Result<json::Value, json::Error> read_shaped(json::Tokenizer& t,
                                                   std::span<const Shape> members);

// Works together with read_shaped, each calling the other one level down. A shape without members
// ends the descent and builds the value as it stands.
base::Result<json::Value, json::Error> read_member(json::Tokenizer& t, const Shape& shape) {
  if (!shape.first_only) {
    if (shape.members.empty()) return json::Value::read(t);
    return read_shaped(t, shape.members);
  }
  // A value that should be an array but is not, such as null, is built as it is, and parse_chunk
  // then ignores it by its type check.
  if (t.peek() != json::Token::kBeginArray) return json::Value::read(t);
  t.next();
  json::Array elements;
  for (json::Token e = t.peek(); e != json::Token::kEndArray; e = t.peek()) {
    if (e == json::Token::kError) return base::Fail(t.error());
    // For an array of two choices the result is an array of one. The second is passed over by
    // skip_value, yet its errors still fail the whole chunk.
    if (elements.empty()) {
      auto v = read_shaped(t, shape.members);
      if (!v) return v;
      elements.push_back(std::move(*v));
    } else if (!t.skip_value()) {
      return base::Fail(t.error());
    }
  }
  t.next();
  return json::Value(std::move(elements));
}

base::Result<json::Value, json::Error> read_shaped(json::Tokenizer& t,
                                                   std::span<const Shape> members) {
  // A value that is no object is read whole instead of failing, so a wrong type is left for the
  // consumer's type checks and only malformed JSON is an error.
  if (t.peek() != json::Token::kBeginObject) return json::Value::read(t);
  t.next();
  json::Object out;
  for (;;) {
    json::Token k = t.next();
    if (k == json::Token::kEndObject) break;
    if (k != json::Token::kKey) return base::Fail(t.error());
    const Shape* wanted = nullptr;
    for (const Shape& m : members) {
      if (m.key == t.string()) wanted = &m;
    }
    if (wanted == nullptr) {
      if (!t.skip_value()) return base::Fail(t.error());
      continue;
    }
    auto v = read_member(t, *wanted);
    if (!v) return v;
    // A repeated member replaces the earlier one, which ChunkReader has to imitate with its
    // resets. The key is taken from the shape, as the tokenizer has moved past the key by now.
    out.insert_or_assign(std::string(wanted->key), std::move(*v));
  }
  return json::Value(std::move(out));
}

}  // namespace

// Accepts both forms of error: a bare string, or an object with a string "message". An object
// without such a message gives no error text, and the chunk is then treated like any other.
std::optional<std::string> chunk_error(const json::Value& chunk) {
  const json::Value* error = chunk.find("error");
  if (error == nullptr) return std::nullopt;
  if (error->is_string()) return error->as_string();
  if (const json::Value* message = error->find("message"); message && message->is_string()) {
    return message->as_string();
  }
  return std::nullopt;
}

base::Result<json::Value, json::Error> decode_chunk(std::string_view data) {
  json::Tokenizer t(data, kStreamEventJson);
  auto v = read_shaped(t, kChunkMembers);
  if (!v) return v;
  // The value may be complete while more text follows it; anything but the end here fails the
  // chunk.
  if (t.next() != json::Token::kEnd) return base::Fail(t.error());
  return v;
}

// Chunks come out in a fixed order: usage, text, reasoning, finished tool calls, finish. Tool call
// fragments produce no chunk when they arrive; they go into the accumulator, which must be the
// same one for all events of a stream.
std::vector<StreamChunk> parse_chunk(const json::Value& chunk, ToolAccumulator& tools) {
  std::vector<StreamChunk> out;
  if (!chunk.is_object()) return out;
  // Usage is read before the choices are tested, because with include_usage the event that carries
  // it can have an empty "choices" array and would otherwise return too early.
  if (const json::Value* usage = chunk.find("usage"); usage != nullptr && usage->is_object()) {
    out.emplace_back(read_usage(*usage));
  }
  const json::Value* choices = chunk.find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return out;
  const json::Value& choice = choices->as_array().front();
  if (!choice.is_object()) return out;

  if (const json::Value* delta = choice.find("delta"); delta != nullptr && delta->is_object()) {
    if (const json::Value* c = delta->find("content"); c && c->is_string() && !c->as_string().empty()) {
      out.emplace_back(StreamChunk::Text{c->as_string()});
    }
    if (const json::Value* r = delta->find("reasoning_content");
        r && r->is_string() && !r->as_string().empty()) {
      out.emplace_back(StreamChunk::Reasoning{r->as_string()});
    }
    if (const json::Value* calls = delta->find("tool_calls"); calls && calls->is_array()) {
      for (const json::Value& el : calls->as_array()) {
        if (!el.is_object()) {
          // An element that is no object still counts as an empty fragment for index 0, rather
          // than being dropped. ChunkReader::emit does likewise.
          tools.add_delta(0, std::nullopt, std::nullopt, "");
          continue;
        }
        const json::Value* id = el.find("id");
        const std::string* name = string_at(el, "/function/name");
        const std::string* args = string_at(el, "/function/arguments");
        // A missing id or name is passed as nullopt, which the accumulator can tell from an empty
        // string; missing arguments are simply an empty addition.
        tools.add_delta(count(el.find("index")),
                        id != nullptr && id->is_string()
                            ? std::optional<std::string_view>(id->as_string())
                            : std::nullopt,
                        name != nullptr ? std::optional<std::string_view>(*name) : std::nullopt,
                        args != nullptr ? std::string_view(*args) : std::string_view());
      }
    }
  }
  if (const json::Value* reason = choice.find("finish_reason"); reason && reason->is_string()) {
    // The gathered calls go out before the finish, so a consumer that stops at Finish has already
    // received them.
    if (tools.has_pending()) {
      for (auto& call : tools.finish()) out.emplace_back(std::move(call));
    }
    out.emplace_back(StreamChunk::Finish{map_finish(reason->as_string())});
  }
  return out;
}

namespace {

// The direct reading of one chunk: it takes the same tokens as decode_chunk
// (members read whole there are walked token by token here, so nesting is
// limited alike; skipped members are skipped alike), keeps only what
// parse_chunk and chunk_error look at, and lets a repeated member replace
// the earlier one as the tree does.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view data) : t_(data, kStreamEventJson) {}

  // Has three outcomes: a failure for malformed JSON, an error text sent by the server, or nullopt
  // with the chunks appended. Both out and tools are first touched in emit, after the text has
  // been read to its end, so a failed chunk leaves them as they were.
  base::Result<std::optional<std::string>, json::Error> read(ToolAccumulator& tools,
                                                             std::vector<StreamChunk>& out) {
    if (t_.peek() != json::Token::kBeginObject) {
      // Not an object: valid JSON gives no chunks.
      if (!walk()) return base::Fail(t_.error());
      if (t_.next() != json::Token::kEnd) return base::Fail(t_.error());
      return std::optional<std::string>();
    }
    t_.next();
    for (;;) {
      const json::Token k = t_.next();
      if (k == json::Token::kEndObject) break;
      if (k != json::Token::kKey) return base::Fail(t_.error());
      // The key is compared before its value is read, since the view comes from the tokenizer,
      // which then moves on.
      const std::string_view key = t_.string();
      bool ok;
      if (key == "choices") {
        ok = read_choices();
      } else if (key == "error") {
        ok = read_error();
      } else if (key == "usage") {
        ok = read_usage();
      } else {
        ok = t_.skip_value();
      }
      if (!ok) return base::Fail(t_.error());
    }
    if (t_.next() != json::Token::kEnd) return base::Fail(t_.error());
    // A server error wins over whatever else the event held: the choice and usage read alongside
    // it are not handed out.
    if (error_) return std::move(error_);
    emit(tools, out);
    return std::optional<std::string>();
  }

 private:
  struct Counter {
    std::uint32_t value = 0;
    // Reads a member's value: a non-negative integer counts (low 32 bits),
    // anything else reads as 0.
    bool read(ChunkReader& r) {
      // Reset first, so that a repeated member whose later value is no number ends at 0 and does
      // not keep the earlier count.
      value = 0;
      if (r.t_.peek() == json::Token::kU64) {
        r.t_.next();
        // A value of 4294967301, which is 2^32 + 5, therefore counts as 5.
        value = static_cast<std::uint32_t>(r.t_.u64());
        return true;
      }
      return r.walk();
    }
  };
  // One element of "tool_calls" as read, kept until emit. The optionals keep an absent string
  // apart from an empty one.
  struct ToolDelta {
    bool is_object = false;
    Counter index;
    std::optional<std::string> id, name, arguments;
  };

  // Passes over one value token by token, as building it would.
  bool walk() {
    // Counts the objects and arrays still open. A scalar leaves it at 0 and ends the loop after
    // one token, while {"a":[1]} raises it to 2 and ends once both are closed.
    int open = 0;
    do {
      switch (t_.next()) {
        case json::Token::kBeginObject:
        case json::Token::kBeginArray: ++open; break;
        case json::Token::kEndObject:
        case json::Token::kEndArray: --open; break;
        case json::Token::kError: return false;
        case json::Token::kEnd:
          // Running out of text is turned into a recorded error, since callers report a false
          // result through t_.error().
          t_.fail(t_.error_here(json::msg::kEofWhileParsingValue));
          return false;
        default: break;
      }
    } while (open > 0);
    return true;
  }

  // A member's value when it is a string; otherwise it is walked and reads
  // as absent.
  bool read_string(std::optional<std::string>& into) {
    // Cleared before looking at the value, so a later null or number wipes out an earlier string
    // of the same name.
    into.reset();
    if (t_.peek() == json::Token::kString) {
      t_.next();
      into = t_.take_string();
      return true;
    }
    return walk();
  }

  // The members of the object that comes next, `member(key)` reading each
  // value; false when the value is no object (then walked whole, or failed).
  template <class F>
  bool read_object(bool& is_object, F&& member) {
    // Two answers are kept apart: is_object tells the type, and the return value tells whether
    // reading went well. A null sets is_object to false and still returns true, so the chunk goes
    // on.
    is_object = t_.peek() == json::Token::kBeginObject;
    if (!is_object) return walk();
    t_.next();
    for (;;) {
      const json::Token k = t_.next();
      if (k == json::Token::kEndObject) return true;
      if (k != json::Token::kKey) return false;
      if (!member(t_.string())) return false;
    }
  }

  bool read_error() {
    // A null or an object without a string "message" leaves this empty, which read takes as no
    // error.
    error_.reset();
    if (t_.peek() == json::Token::kString) {
      t_.next();
      error_ = t_.take_string();
      return true;
    }
    bool is_object;
    return read_object(is_object, [&](std::string_view key) {
      return key == "message" ? read_string(error_) : walk();
    });
  }

  bool read_usage() {
    usage_ = StreamChunk::Usage{};
    usage_seen_ = false;
    // All counts are cleared along with the flag, so a second "usage" replaces the first as a
    // whole instead of mixing with it.
    cached_ = prompt_ = hit_ = completion_ = reasoning_ = Counter{};
    return read_object(usage_seen_, [&](std::string_view key) {
      if (key == "prompt_tokens") return prompt_.read(*this);
      if (key == "completion_tokens") return completion_.read(*this);
      if (key == "prompt_cache_hit_tokens") return hit_.read(*this);
      if (key == "prompt_tokens_details") {
        // The details object is replaced as a whole when it is repeated: a second one without
        // "cached_tokens" must end at 0.
        cached_ = Counter{};
        bool is_object;
        return read_object(is_object, [&](std::string_view k) {
          return k == "cached_tokens" ? cached_.read(*this) : walk();
        });
      }
      if (key == "completion_tokens_details") {
        reasoning_ = Counter{};
        bool is_object;
        return read_object(is_object, [&](std::string_view k) {
          return k == "reasoning_tokens" ? reasoning_.read(*this) : walk();
        });
      }
      return walk();
    });
  }

  bool read_choices() {
    has_choice_ = false;
    choice_is_object_ = false;
    reset_choice();
    if (t_.peek() != json::Token::kBeginArray) return walk();
    t_.next();
    for (json::Token e = t_.peek(); e != json::Token::kEndArray; e = t_.peek()) {
      if (e == json::Token::kError) return false;
      if (!has_choice_) {
        // Set before the element is read and whatever its type, so only the first element is ever
        // considered; if that is no object, a later one does not take its place.
        has_choice_ = true;
        if (!read_choice()) return false;
      } else if (!t_.skip_value()) {
        return false;
      }
    }
    t_.next();
    return true;
  }

  void reset_choice() {
    delta_is_object_ = false;
    content_.reset();
    reasoning_content_.reset();
    tool_calls_is_array_ = false;
    tool_calls_.clear();
    finish_reason_.reset();
  }

  bool read_choice() {
    return read_object(choice_is_object_, [&](std::string_view key) {
      if (key == "delta") {
        // A second "delta" drops everything the first one gave. The finish reason is a sibling of
        // "delta", so it is left alone, which is why reset_choice is not used here.
        delta_is_object_ = false;
        content_.reset();
        reasoning_content_.reset();
        tool_calls_is_array_ = false;
        tool_calls_.clear();
        return read_object(delta_is_object_, [&](std::string_view k) {
          if (k == "content") return read_string(content_);
          if (k == "reasoning_content") return read_string(reasoning_content_);
          if (k == "tool_calls") return read_tool_calls();
          // Skipped rather than walked, because the shape tables leave these members unbuilt;
          // inside "tool_calls", which decode_chunk builds whole, unknown members are walked.
          // Keeping to this makes both paths accept the same input.
          return t_.skip_value();
        });
      }
      if (key == "finish_reason") return read_string(finish_reason_);
      return t_.skip_value();
    });
  }

  bool read_tool_calls() {
    tool_calls_.clear();
    tool_calls_is_array_ = t_.peek() == json::Token::kBeginArray;
    if (!tool_calls_is_array_) return walk();
    t_.next();
    for (json::Token e = t_.peek(); e != json::Token::kEndArray; e = t_.peek()) {
      if (e == json::Token::kError) return false;
      // The reference stays valid because nothing else is added to the vector until this element
      // has been read.
      ToolDelta& d = tool_calls_.emplace_back();
      const bool ok = read_object(d.is_object, [&](std::string_view key) {
        if (key == "id") return read_string(d.id);
        if (key == "index") return d.index.read(*this);
        if (key == "function") {
          // A repeated "function" object starts afresh, so a name from the first cannot be joined
          // with arguments from the second.
          d.name.reset();
          d.arguments.reset();
          bool is_object;
          return read_object(is_object, [&](std::string_view k) {
            if (k == "name") return read_string(d.name);
            if (k == "arguments") return read_string(d.arguments);
            return walk();
          });
        }
        return walk();
      });
      if (!ok) return false;
    }
    t_.next();
    return true;
  }

  // parse_chunk's reading of what was kept.
  void emit(ToolAccumulator& tools, std::vector<StreamChunk>& out) {
    // Mirrors read_usage above on the kept counts: the flat cache count steps in for a zero nested
    // one, and the subtraction stops at 0. With 1000 prompt and 800 cached tokens it gives 200 and
    // 800.
    if (usage_seen_) {
      std::uint32_t cached = cached_.value;
      if (cached == 0) cached = hit_.value;
      usage_.input_tokens = prompt_.value >= cached ? prompt_.value - cached : 0;
      usage_.output_tokens = completion_.value;
      usage_.cache_read_tokens = cached;
      usage_.reasoning_tokens = reasoning_.value;
      out.emplace_back(usage_);
    }
    // Usage has gone out by this point, so an event with usage and no choice still gives its one
    // chunk.
    if (!has_choice_ || !choice_is_object_) return;
    if (delta_is_object_) {
      // The strings are moved out, which is fine as emit runs once, at the end of read.
      if (content_ && !content_->empty()) out.emplace_back(StreamChunk::Text{std::move(*content_)});
      if (reasoning_content_ && !reasoning_content_->empty()) {
        out.emplace_back(StreamChunk::Reasoning{std::move(*reasoning_content_)});
      }
      if (tool_calls_is_array_) {
        for (const ToolDelta& d : tool_calls_) {
          if (!d.is_object) {
            tools.add_delta(0, std::nullopt, std::nullopt, "");
            continue;
          }
          tools.add_delta(d.index.value,
                          d.id ? std::optional<std::string_view>(*d.id) : std::nullopt,
                          d.name ? std::optional<std::string_view>(*d.name) : std::nullopt,
                          d.arguments ? std::string_view(*d.arguments) : std::string_view());
        }
      }
    }
    if (finish_reason_) {
      // Same order as in parse_chunk: the completed calls first, then the finish that ends them.
      if (tools.has_pending()) {
        for (auto& call : tools.finish()) out.emplace_back(std::move(call));
      }
      out.emplace_back(StreamChunk::Finish{map_finish(*finish_reason_)});
    }
  }

  json::Tokenizer t_;
  std::optional<std::string> error_;
  bool usage_seen_ = false;
  StreamChunk::Usage usage_;
  Counter cached_, prompt_, hit_, completion_, reasoning_;
  bool has_choice_ = false;
  bool choice_is_object_ = false;
  bool delta_is_object_ = false;
  std::optional<std::string> content_, reasoning_content_;
  bool tool_calls_is_array_ = false;
  std::vector<ToolDelta> tool_calls_;
  std::optional<std::string> finish_reason_;
};

// The quick reading of the common chunk: "choices" holding one delta of
// content and/or reasoning_content strings (or nulls), no finish reason,
// no tool calls, no error, "usage" absent or null, other members passed
// over. Hands out what ChunkReader gives for it; false (nothing handed out)
// for any other text.
bool read_quick_chunk(std::string_view data, std::vector<StreamChunk>& out) {
  // Every early return comes before out is written, so the caller can start over on the same text.
  // For {"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]} it reads to the end and adds
  // one Text with "Hi".
  compact::Reader r(data);
  if (!r.open_object()) return false;
  using Step = compact::Reader::Step;
  compact::String content, reasoning;
  bool has_content = false, has_reasoning = false;
  bool has_choices = false, has_usage = false;
  std::string_view key;
  for (;;) {
    const Step step = r.next_member(key);
    if (step == Step::kClose) break;
    if (step == Step::kNo) return false;
    if (key == "choices") {
      // A repeated member gives up here, and likewise further down: working out which one replaces
      // which is left to ChunkReader.
      if (has_choices || !r.open_array()) return false;
      has_choices = true;
      bool first = true;
      for (;;) {
        const Step element = r.next_element();
        if (element == Step::kClose) break;
        if (element == Step::kNo) return false;
        if (!first) {
          // Later choices are passed over, as only the first one is used on the other paths too.
          if (!r.skip()) return false;
          continue;
        }
        first = false;
        if (!r.open_object()) return false;
        bool has_delta = false, has_finish = false;
        for (;;) {
          const Step in_choice = r.next_member(key);
          if (in_choice == Step::kClose) break;
          if (in_choice == Step::kNo) return false;
          if (key == "delta") {
            if (has_delta || !r.open_object()) return false;
            has_delta = true;
            for (;;) {
              const Step in_delta = r.next_member(key);
              if (in_delta == Step::kClose) break;
              if (in_delta == Step::kNo) return false;
              compact::String* slot = nullptr;
              bool* seen = nullptr;
              if (key == "content") {
                slot = &content;
                seen = &has_content;
              } else if (key == "reasoning_content") {
                slot = &reasoning;
                seen = &has_reasoning;
              } else if (key == "tool_calls") {
                // Fragments need the accumulator, which this function does not have, so even a
                // null "tool_calls" goes to the full reader.
                return false;
              } else if (!r.skip()) {
                return false;
              }
              // No slot means the member was unknown and its value has already been skipped.
              if (slot == nullptr) continue;
              if (*seen) return false;
              *seen = true;
              // A null reads as absent.
              if (!r.null() && !r.string(*slot)) return false;
            }
          } else if (key == "finish_reason") {
            // Only null passes. A real finish reason may have to release gathered tool calls,
            // which ChunkReader does.
            if (has_finish || !r.null()) return false;
            has_finish = true;
          } else if (!r.skip()) {
            return false;
          }
        }
      }
    } else if (key == "usage") {
      if (has_usage || !r.null()) return false;
      has_usage = true;
    } else if (key == "error") {
      return false;
    } else if (!r.skip()) {
      return false;
    }
  }
  // Text after the object is refused here, and ChunkReader then reports it as an error.
  if (!r.at_end()) return false;
  // Empty and absent strings both give no chunk, and text comes before reasoning, just as in emit.
  if (!content.view.empty()) out.emplace_back(StreamChunk::Text{content.take()});
  if (!reasoning.view.empty()) out.emplace_back(StreamChunk::Reasoning{reasoning.take()});
  return true;
}

}  // namespace

base::Result<std::optional<std::string>, json::Error> read_event(std::string_view data,
                                                                 ToolAccumulator& tools,
                                                                 std::vector<StreamChunk>& out) {
  // False means "not the common form", not "malformed", so the text is read again from its start.
  // Broken JSON takes this way as well and gets its error from ChunkReader.
  if (read_quick_chunk(data, out)) return std::optional<std::string>();
  return ChunkReader(data).read(tools, out);
}

}  // namespace brelm::llm::openai_completions
