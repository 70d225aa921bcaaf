/*
 * Turns a chat request into the JSON body of an OpenAI Responses call, and the events of the
 * streamed answer into chunks. The body is built either as one JSON tree or as text pieces; both
 * ways share the frame of plain members and the assistant and user items, but write tool outputs
 * in separate code that has to agree. An event is tried first by two light readers meant for
 * deltas, then parsed as a tree. The caller passes the same tool accumulator and stream state for
 * every event of an answer, because function calls and web searches are spread over several
 * events.
 */
#include "llm/openai_responses.h"

#include <fmt/format.h>

#include <cmath>

#include "llm/compact_json.h"
#include "llm/content_parts.h"
#include "json/tokenizer.h"
#include "llm/call_ids.h"
#include "llm/http_error.h"
#include "llm/surrogates.h"
#include "llm/wire_cache.h"
#include "llm/wire_fields.h"
#include "log/log.h"

namespace brelm::llm::openai_responses {

namespace pm = protocol::message;

namespace {

using namespace wire_fields;

json::Value text_part(std::string text) {
  return json::Object{{"type", "input_text"}, {"text", std::move(text)}};
}

// The call id is looked up through `ids`, so that it matches the one append_assistant writes for
// the call. message_pieces() writes these same three members by hand; a change here is needed
// there too.
json::Value tool_output(const protocol::ToolResultData& r, const RequestCallIds& ids) {
  return json::Object{{"type", "function_call_output"}, {"call_id", ids.result(r)}, {"output", *r.rendered}};
}

// The user item of `m` besides its tool results, if it has one.
std::optional<json::Value> user_item(const protocol::Message& m) {
  json::Array parts;
  // Tells a message that holds tool results alone, which needs no user item, from one that gave no
  // parts at all.
  bool had_result = false;
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<pm::TextData>(&b.value)) {
      parts.push_back(text_part(t->text));
    } else if (const auto* r = std::get_if<pm::ReasoningData>(&b.value)) {
      // A user item is built from text and image parts only, so reasoning, tool calls, file
      // references and server tool blocks are all put as plain text.
      parts.push_back(text_part(r->text));
    } else if (const auto* c = std::get_if<pm::ToolCall>(&b.value)) {
      // A call of `ls` with the arguments {"a":1} reads `[tool call ls({"a":1})]`.
      parts.push_back(text_part(fmt::format("[tool call {}({})]", c->name, c->arguments.dump())));
    } else if (std::holds_alternative<protocol::ToolResultData>(b.value)) {
      had_result = true;
    } else if (const auto* i = std::get_if<pm::ImageData>(&b.value)) {
      // The image goes inline as a data URI, so `data` must already be base64 text; nothing is
      // encoded here.
      parts.push_back(json::Object{{"type", "input_image"},
                                   {"image_url", fmt::format("data:{};base64,{}", i->media_type, i->data)}});
    } else if (const auto* f = std::get_if<pm::FileRef>(&b.value)) {
      parts.push_back(text_part(file_notice(*f)));
    } else if (const auto* sc = std::get_if<pm::ServerToolCall>(&b.value)) {
      parts.push_back(
          text_part(fmt::format("[server tool call {}({})]", sc->name, sc->input.dump())));
    } else if (const auto* sr = std::get_if<pm::ServerToolResult>(&b.value)) {
      parts.push_back(text_part(server_tool_result_text(*sr)));
    }
  }
  // Empty content still gives an item with one empty text part, so the turn is not lost. Content
  // made only of tool results gives no item, since append_user() or message_pieces() has written
  // their outputs.
  if (parts.empty() && !had_result) parts.push_back(text_part(""));
  if (parts.empty()) return std::nullopt;
  return json::Object{{"role", "user"}, {"content", std::move(parts)}};
}

// A user message's items: its tool results' outputs first, then the rest.
void append_user(const protocol::Message& m, const RequestCallIds& ids, json::Array& out) {
  // Text that stood before a result ends up after it: [text, result A, result B] becomes output A,
  // output B, then the user item with the text. message_pieces() keeps the same order.
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) out.push_back(tool_output(*r, ids));
  }
  if (auto item = user_item(m)) out.push_back(std::move(*item));
}

json::Value search_result_item(const protocol::WebSearchResultItem& h) {
  json::Object item{{"url", h.url}};
  if (h.title) item.insert_or_assign("title", *h.title);
  if (h.page_age) item.insert_or_assign("page_age", *h.page_age);
  if (h.content) item.insert_or_assign("content", *h.content);
  return item;
}

// Items come out in a fixed order, whatever the order of the blocks: reasoning, text, web
// searches, function calls. Both translate() and translate_pieces() get their assistant items from
// here.
void append_assistant(const protocol::Message& m, bool store, const RequestCallIds& ids, json::Array& out) {
  std::string reasoning = m.reasoning_text();
  // Without reasoning text there is no reasoning item, even if a block carries an id or encrypted
  // content.
  if (!reasoning.empty()) {
    std::optional<std::string> id;
    std::optional<std::string> encrypted;
    for (const auto& b : m.content) {
      if (const auto* r = std::get_if<pm::ReasoningData>(&b.value)) {
        // The first id and the first encrypted content are kept, each on its own, so they may come
        // from different blocks. The one item written stands for all the reasoning of the message.
        if (!id && r->id) id = r->id;
        if (!encrypted && r->encrypted_content) encrypted = r->encrypted_content;
      }
    }
    // With `store` off the service keeps no items, so an id with no encrypted content would point
    // at something it cannot find, and the item is left out. Reasoning with no id is sent as bare
    // text, and an id with encrypted content is sent with both. With `store` on the item is sent
    // in every case.
    if (store || !id || encrypted) {
      json::Object item{
          {"type", "reasoning"},
          {"content", json::Array{json::Object{{"type", "reasoning_text"}, {"text", reasoning}}}}};
      if (id) item.insert_or_assign("id", *id);
      if (encrypted) item.insert_or_assign("encrypted_content", *encrypted);
      out.push_back(std::move(item));
    }
  }
  json::Array text = text_citations_write(m);
  if (!text.empty()) out.push_back(json::Object{{"role", "assistant"}, {"content", std::move(text)}});

  for (const auto& b : m.content) {
    const auto* call = std::get_if<pm::ServerToolCall>(&b.value);
    if (call == nullptr || call->name != "web_search") continue;
    json::Object action{{"type", "search"}};
    // The query is copied only if the input is an object with a string under "query"; otherwise
    // the action has its type alone.
    if (const json::Value* q = call->input.is_object() ? call->input.find("query") : nullptr;
        q != nullptr && q->is_string()) {
      action.insert_or_assign("query", q->as_string());
    }
    const pm::ServerToolResult* result = nullptr;
    // A call is paired with the first result in the same message that names its id. With none
    // found, the item says "in_progress" and has no "results".
    for (const auto& other : m.content) {
      const auto* r = std::get_if<pm::ServerToolResult>(&other.value);
      if (r != nullptr && r->tool_use_id == call->id) {
        result = r;
        break;
      }
    }
    json::Object item{{"type", "web_search_call"},
                      {"id", call->id},
                      {"action", std::move(action)},
                      {"status", result != nullptr ? "completed" : "in_progress"}};
    if (result != nullptr) {
      // Content that is not a list of hits leaves "results" out, while an empty list is written as
      // an empty array.
      if (const auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(&result->content.value)) {
        json::Array results;
        for (const auto& h : *hits) results.push_back(search_result_item(h));
        item.insert_or_assign("results", std::move(results));
      }
    }
    out.push_back(std::move(item));
  }
  for (const pm::ToolCall* c : m.tool_calls()) {
    out.push_back(json::Object{{"type", "function_call"},
                               {"call_id", ids.call(*c)},
                               {"name", c->name},
                               {"arguments", c->arguments.dump()}});
  }
}

// Reads back the url, title and cited text that text_citations_write() writes. An annotation of
// another type, or one without a url, gives nothing.
std::optional<protocol::TextCitation> read_annotation(const json::Value& a) {
  if (!a.is_object()) return std::nullopt;
  const json::Value* type = a.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "url_citation") return std::nullopt;
  auto url = optional_string(a, "url");
  if (!url) return std::nullopt;
  return protocol::TextCitation{std::move(*url), optional_string(a, "title"),
                                optional_string(a, "cited_text"), std::nullopt};
}

// Entries without a url are skipped. An absent list and an empty one both come back empty, which
// is why web_search_item() also looks at the status.
std::vector<protocol::WebSearchResultItem> web_search_results(const json::Value& item) {
  std::vector<protocol::WebSearchResultItem> out;
  const json::Value* results = item.find("results");
  if (results == nullptr || !results->is_array()) return out;
  for (const json::Value& e : results->as_array()) {
    auto url = optional_string(e, "url");
    if (!url) continue;
    protocol::WebSearchResultItem hit;
    hit.url = std::move(*url);
    hit.title = optional_string(e, "title");
    hit.page_age = optional_string(e, "page_age");
    hit.content = optional_string(e, "content");
    out.push_back(std::move(hit));
  }
  return out;
}

// One search may be reported by several events, and the id sets in `state` let its call and its
// result each go out once. For example, an in-progress event with a query hands out the call, a
// completed one adds the result, and the closing output_item.done adds nothing.
void web_search_item(const json::Value& item, ResponsesStreamState& state,
                     std::vector<StreamChunk>& out) {
  if (!item.is_object()) return;
  auto id = optional_string(item, "id");
  const std::string* query = string_at(item, "/action/query");
  // An item with no query yet is passed over without marking its id, so a later event can still
  // hand out the call.
  if (!id || query == nullptr) return;
  if (!state.emitted_server_calls.contains(*id)) {
    state.emitted_server_calls.insert(*id);
    out.emplace_back(StreamChunk::ServerToolCall{
        pm::ServerToolCall{*id, "web_search", json::Object{{"query", *query}}}});
  }
  std::optional<pm::ServerToolResult> result;
  auto status = optional_string(item, "status");
  // Failure is tested first, so hits listed in a failed item are not used; the result has an empty
  // list and an error text.
  if (status && *status == "failed") {
    result = pm::ServerToolResult{*id, "web_search", {std::vector<protocol::WebSearchResultItem>{}},
                                  optional_string(item, "error").value_or("web_search failed")};
  } else {
    auto hits = web_search_results(item);
    // A completed search without hits still gives a result, so its call does not stay open. Hits
    // count as a result even when the status says something else or is absent.
    if ((status && *status == "completed") || !hits.empty()) {
      result = pm::ServerToolResult{*id, "web_search", {std::move(hits)}, std::nullopt};
    }
  }
  // The id is marked only once there is a result, so earlier events without one do not block it.
  // After that the first result stands and later ones are dropped.
  if (result && !state.emitted_server_results.contains(*id)) {
    state.emitted_server_results.insert(*id);
    out.emplace_back(StreamChunk::ServerToolResult{std::move(*result)});
  }
}

void close_answer(const json::Value& data, FinishReason reason, std::vector<StreamChunk>& out) {
  if (const json::Value* usage = json_pointer(data, "/response/usage")) {
    // Usage goes out before the finish, so a reader that stops at Finish already has the counts.
    out.emplace_back(responses_usage_read(*usage));
  }
  out.emplace_back(StreamChunk::Finish{reason});
}

}  // namespace

// Gives one part for each text block, in order, and skips blocks of other kinds. "annotations" is
// written only for a block that has citations.
json::Array text_citations_write(const protocol::Message& message) {
  json::Array out;
  for (const auto& b : message.content) {
    const auto* t = std::get_if<pm::TextData>(&b.value);
    if (t == nullptr) continue;
    json::Object item{{"type", "output_text"}, {"text", protocol::text_value(t->text)}};
    if (!t->citations.empty()) {
      json::Array annotations;
      for (const auto& c : t->citations) {
        // Both indexes are fixed zeros, not positions taken from the citation; read_annotation()
        // does not read them.
        json::Object a{{"type", "url_citation"}, {"url", c.url}, {"start_index", 0}, {"end_index", 0}};
        if (c.title) a.insert_or_assign("title", *c.title);
        if (c.cited_text) a.insert_or_assign("cited_text", *c.cited_text);
        annotations.push_back(std::move(a));
      }
      item.insert_or_assign("annotations", std::move(annotations));
    }
    out.push_back(std::move(item));
  }
  return out;
}

json::Array responses_input_items(const protocol::MessageList& messages, bool store) {
  json::Array out;
  // Built from the whole list before any item is written, because a tool result and the call it
  // answers usually stand in different messages and must get the same id.
  const RequestCallIds ids(messages, CallIdApi::kResponses);
  for (const protocol::Message& m : messages) {
    switch (m.role) {
      case pm::Role::kSystem:
        // The system prompt travels in the body's "instructions", which body_frame() fills.
        break;
      case pm::Role::kUser:
        append_user(m, ids, out);
        break;
      case pm::Role::kAssistant:
        append_assistant(m, store, ids, out);
        break;
      case pm::Role::kTool:
        // A tool message gives its results only; blocks of other kinds are not turned into a user
        // item as they are for the user role.
        for (const auto& b : m.content) {
          if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) out.push_back(tool_output(*r, ids));
        }
        break;
    }
  }
  return out;
}

namespace {

// In this API the name, description and parameters stand beside "type", not inside a nested
// "function" object.
json::Array tools_array(const std::vector<protocol::ToolSpec>& tools) {
  json::Array out;
  for (const auto& t : tools) {
    out.push_back(json::Object{{"type", "function"},
                               {"name", t.name},
                               {"description", t.description},
                               {"parameters", t.parameters}});
  }
  return out;
}

// The body with `input` as its items; with `tools_apart`, an empty
// stand-in for the tools (which are only the request's own then).
json::Object body_frame(const LlmRequest& request, json::Array input, bool tools_apart) {
  // The system prompt in force alone: the ones it superseded stay in the
  // log, not in the request.
  std::optional<std::string> instructions;
  if (const protocol::Message* prompt = protocol::system_prompt_in_force(request.messages)) {
    instructions = prompt->text();
  }
  // Written out even when false, because the service stores responses by default. The callers that
  // build the input read the setting with the same default, and append_assistant() chooses its
  // reasoning items by it.
  const bool store = request.store.value_or(false);
  json::Object body{
      {"model", request.model},
      {"stream", true},
      {"store", store},
  };
  // The conversation goes in by move: a braced list would copy all of it,
  // and a long one is the largest thing a request holds.
  body.insert_or_assign("input", std::move(input));
  if (instructions) body.insert_or_assign("instructions", *instructions);
  json::Array tools = tools_apart ? json::Array() : tools_array(request.tools.specs());
  if (tools_apart) body.insert_or_assign("tools", json::Array());
  for (const auto& s : request.server_tools) {
    tools.push_back(json::Object{{"type", "web_search"}, {"max_uses", s.max_uses}});
  }
  const bool offers_tools = tools_apart || !tools.empty();
  if (!tools.empty()) body.insert_or_assign("tools", std::move(tools));
  if (offers_tools && request.forbid_tool_calls) body.insert_or_assign("tool_choice", "none");
  if (request.temperature) body.insert_or_assign("temperature", sampling_value(*request.temperature));
  if (request.max_tokens) body.insert_or_assign("max_output_tokens", *request.max_tokens);
  if (request.top_p) body.insert_or_assign("top_p", sampling_value(*request.top_p));
  if (request.reasoning_effort) {
    const std::string& effort = *request.reasoning_effort;
    if (effort == "none") {
      body.insert_or_assign("reasoning", json::Object{{"effort", "none"}});
    } else {
      body.insert_or_assign("reasoning", json::Object{{"effort", effort}, {"summary", "auto"}});
    }
    // Asked for with any effort, "none" included. Without the encrypted content, a later request
    // with `store` off would have to leave out reasoning that has an id.
    body.insert_or_assign("include", json::Array{"reasoning.encrypted_content"});
  }
  if (request.stop && !request.stop->empty()) {
    json::Array stops;
    for (const auto& s : *request.stop) stops.push_back(s);
    BRELM_WARN("llm::openai_responses::request",
               "openai responses: stop sequences are not supported by this API and were dropped",
               {{"stops", json::Value(std::move(stops)).dump()}});
  }
  return body;
}

// What one message adds to the input, comma-separated, as body pieces: a
// tool result's output is shared with the message, not copied.
http::BodyPieces message_pieces(const protocol::Message& m, bool store, const RequestCallIds& ids) {
  PieceBuilder out;
  // Writes through this reference, the shared outputs and the writer below all add to one
  // sequence, so they have to run in the order of the output.
  std::string& text = out.text();
  json::Array rest;
  bool any = false;  // an output was written
  switch (m.role) {
    case pm::Role::kSystem:
      return {};
    case pm::Role::kAssistant:
      append_assistant(m, store, ids, rest);
      break;
    case pm::Role::kUser:
    case pm::Role::kTool:
      for (const auto& b : m.content) {
        const auto* r = std::get_if<protocol::ToolResultData>(&b.value);
        if (r == nullptr) continue;
        // The members in key order, as every object is written.
        if (any) text += ',';
        any = true;
        // Must give the same text as the tree form of tool_output(), for example
        // {"call_id":"c1","output":"ok","type":"function_call_output"}. append_quoted() brings its
        // own quotes, while those around the output are written by hand.
        text += "{\"call_id\":";
        json::append_quoted(text, ids.result(*r));
        text += ",\"output\":\"";
        out.share_escaped(r->rendered.share());
        text += "\",\"type\":\"function_call_output\"}";
      }
      if (m.role == pm::Role::kUser) {
        if (auto item = user_item(m)) rest.push_back(std::move(*item));
      }
      break;
  }
  json::Writer w(text);
  // The empty raw write counts as a first value, so the writer puts a comma before the next one.
  // Outputs o1 and o2 with a user item u give `o1,o2,u`; without it o2 and u would run together.
  if (any) w.write_raw("");  // the outputs stand before the rest
  for (const json::Value& e : rest) w.write_value(e);
  return out.finish();
}

}  // namespace

// Builds the whole body as one tree, with the tools in it. translate_pieces() has to describe the
// same request.
base::Result<json::Value, LlmError> translate(const LlmRequest& request) {
  return json::Value(body_frame(request, responses_input_items(request.messages, request.store.value_or(false)),
                                false));
}

http::BodyPieces translate_pieces(const LlmRequest& request) {
  // The tools' text is kept while it is theirs alone (no provider tools).
  std::shared_ptr<const std::string> tools;
  // With server tools the array mixes both kinds, so `tools` stays null and body_frame() builds
  // the whole list itself.
  if (request.server_tools.empty()) {
    tools = tools_text(request, "openai_responses", [](const std::vector<protocol::ToolSpec>& specs) {
      return json::to_string_exact(json::Value(tools_array(specs)));
    });
  }
  // The frame holds empty arrays for the members listed in `apart`, whose text object_pieces()
  // gets from the callbacks.
  json::Object body = body_frame(request, json::Array(), tools != nullptr);
  std::vector<ApartMember> apart;
  // The callback holds references to this function's locals, so it must not be kept beyond this
  // call.
  apart.push_back({"input", [&](http::BodyPieces& out) {
                     const bool store = request.store.value_or(false);
                     const RequestCallIds ids(request.messages, CallIdApi::kResponses);
                     const auto translate_one = [store, &ids](const protocol::Message& m) {
                       return message_pieces(m, store, ids);
                     };
                     // The name differs with `store` because the same message can differ in text:
                     // reasoning with an id and no encrypted content is written only when storing.
                     // Text kept under one name must not serve the other.
                     append_conversation_pieces(request, store ? "openai_responses+store" : "openai_responses",
                                                translate_one, out);
                   }});
  if (tools) apart.push_back({"tools", [&](http::BodyPieces& out) { out.push_back(http::BodyPiece::plain(tools)); }});
  return object_pieces(body, apart);
}

// A message "Overloaded" with the code "busy" gives "Overloaded (code busy)"; the code alone gives
// "(code busy)".
std::string failure_detail(const json::Value& error) {
  if (!error.is_object()) return "no detail";
  auto message = optional_string(error, "message");
  auto code = optional_string(error, "code");
  if (message && code) return fmt::format("{} (code {})", *message, *code);
  if (code) return fmt::format("(code {})", *code);
  if (message) return *message;
  return "no detail";
}

StreamChunk::Usage responses_usage_read(const json::Value& usage) {
  StreamChunk::Usage u;
  if (!usage.is_object()) return u;
  const std::uint32_t cached = count(json_pointer(usage, "/input_tokens_details/cached_tokens"));
  const std::uint32_t input = count(usage.find("input_tokens"));
  // The API's input count includes cached tokens, and the two are reported apart here: 1000 input
  // with 800 cached gives 200 and 800. A cached count above the input gives 0 instead of wrapping
  // round.
  u.input_tokens = input >= cached ? input - cached : 0;
  u.output_tokens = count(usage.find("output_tokens"));
  u.cache_read_tokens = cached;
  // Reasoning tokens are already part of the output count and are not taken off it, so adding the
  // two would count them twice.
  u.reasoning_tokens = count(json_pointer(usage, "/output_tokens_details/reasoning_tokens"));
  u.web_search_requests = count(json_pointer(usage, "/server_tool_use/web_search_requests"));
  u.web_fetch_requests = count(json_pointer(usage, "/server_tool_use/web_fetch_requests"));
  return u;
}

// The tree reading of an event; names it does not know give no chunks. Its delta branches must
// agree with the light readers, which read_event() tries first.
std::vector<StreamChunk> parse_event(std::string_view name, const json::Value& data,
                                     ToolAccumulator& tools, ResponsesStreamState& state) {
  std::vector<StreamChunk> out;
  if (!data.is_object()) return out;
  // Ties the events of one function call together: output_item.added opens it with id and name,
  // argument deltas extend it, and output_item.done finishes it.
  const std::uint32_t index = count(data.find("output_index"));
  const std::string* delta = string_at(data, "/delta");
  if (name == "response.output_text.delta") {
    if (delta != nullptr) out.emplace_back(StreamChunk::Text{*delta});
  } else if (name == "response.reasoning_text.delta" ||
             name == "response.reasoning_summary_text.delta") {
    if (delta != nullptr) out.emplace_back(StreamChunk::Reasoning{*delta});
  } else if (name == "response.function_call_arguments.delta") {
    if (delta != nullptr) tools.add_delta(index, std::nullopt, std::nullopt, *delta);
  } else if (name == "response.output_item.added") {
    const std::string* type = string_at(data, "/item/type");
    if (type != nullptr && *type == "function_call") {
      const std::string* id = string_at(data, "/item/call_id");
      const std::string* fn = string_at(data, "/item/name");
      // Opens the call with empty arguments. If `{"a":` and `1}` follow as deltas under the same
      // index, finish_one() has {"a":1} to work with.
      tools.add_delta(index, id ? std::string_view(*id) : std::string_view(),
                      fn ? std::string_view(*fn) : std::string_view(), "");
    }
    if (type != nullptr && *type == "reasoning") {
      if (const std::string* id = string_at(data, "/item/id")) out.emplace_back(StreamChunk::ReasoningId{*id});
    }
  } else if (name == "response.output_item.done") {
    const std::string* type = string_at(data, "/item/type");
    if (type == nullptr) return out;
    if (*type == "message") {
      const json::Value* content = json_pointer(data, "/item/content");
      if (content == nullptr || !content->is_array()) return out;
      // Only citations are taken from the finished message; its text has already gone out as
      // deltas and would appear twice.
      for (const json::Value& part : content->as_array()) {
        const json::Value* annotations = part.is_object() ? part.find("annotations") : nullptr;
        if (annotations == nullptr || !annotations->is_array()) continue;
        for (const json::Value& a : annotations->as_array()) {
          if (auto c = read_annotation(a)) out.emplace_back(StreamChunk::Citation{std::move(*c)});
        }
      }
    } else if (*type == "reasoning") {
      if (const std::string* enc = string_at(data, "/item/encrypted_content")) {
        out.emplace_back(StreamChunk::ReasoningEncrypted{*enc});
      }
    } else if (*type == "function_call") {
      if (auto call = tools.finish_one(index)) out.emplace_back(std::move(*call));
    } else if (*type == "web_search_call") {
      // "item" is known to be there, since the type was just read from inside it.
      web_search_item(*data.find("item"), state, out);
    }
  } else if (name == "response.web_search_call.in_progress" ||
             name == "response.web_search_call.completed" ||
             name == "response.web_search_call.failed") {
    // These events count only if they carry the item. Repeats of what output_item.done brings are
    // held back through `state`.
    if (const json::Value* item = data.find("item")) web_search_item(*item, state, out);
  } else if (name == "response.completed") {
    close_answer(data, FinishReason::kStop, out);
  } else if (name == "response.incomplete") {
    const std::string* reason = string_at(data, "/response/incomplete_details/reason");
    // Any reason other than "content_filter", or none at all, is taken as having reached the token
    // limit.
    close_answer(data,
                 reason != nullptr && *reason == "content_filter" ? FinishReason::kContentFilter
                                                                 : FinishReason::kMaxTokens,
                 out);
  } else if (name == "response.failed") {
    // Through read_event() this is reached only when the response has no "error" member; with one,
    // the failure is returned as an error instead.
    close_answer(data, FinishReason::kError, out);
  }
  return out;
}

namespace {

enum class DeltaKind : std::uint8_t { kOther, kText, kReasoning, kArguments };

// Picks the events worth a light reading. A delta name absent here is still read through
// parse_event(), but one listed here must mean the same in both places.
DeltaKind delta_kind(std::string_view name) {
  if (name == "response.output_text.delta") return DeltaKind::kText;
  if (name == "response.reasoning_text.delta" || name == "response.reasoning_summary_text.delta") {
    return DeltaKind::kReasoning;
  }
  if (name == "response.function_call_arguments.delta") return DeltaKind::kArguments;
  return DeltaKind::kOther;
}

// What parse_event() reads of a delta event: "output_index" and "delta".
struct FlatDelta {
  std::uint32_t index = 0;
  std::optional<std::string> delta;  // only when the member is a string
};

// Reads `{...scalars and skipped members...}`, the last of repeated names
// winning as in a tree; false for anything else (including invalid text),
// so that the tree path decides.
bool read_flat_delta(std::string_view data, FlatDelta& out) {
  json::Tokenizer t(data, kStreamEventJson);
  if (t.next() != json::Token::kBeginObject) return false;
  for (;;) {
    json::Token k = t.next();
    if (k == json::Token::kEndObject) break;
    // Broken or cut-off text ends here too, so it goes on to the tree parse, which reports the
    // error.
    if (k != json::Token::kKey) return false;
    const std::string_view key = t.string();
    if (key == "output_index") {
      json::Token v = t.next();
      // An array or object as the value is left to the tree path; a scalar that is not an unsigned
      // integer gives index 0.
      if (!json::is_scalar(v)) return false;
      out.index = v == json::Token::kU64 ? static_cast<std::uint32_t>(t.u64()) : 0;
    } else if (key == "delta") {
      json::Token v = t.next();
      if (!json::is_scalar(v)) return false;
      if (v == json::Token::kString) {
        out.delta = t.take_string();
      } else {
        // Clears an earlier string, as the last member wins: {"delta":"a","delta":null} has no
        // delta.
        out.delta.reset();
      }
    } else if (!t.skip_value()) {
      return false;
    }
  }
  // Anything after the closing brace makes the reading fail.
  return t.next() == json::Token::kEnd;
}

// The quick reading of a delta event whose "delta" is a string and whose
// "output_index" (if any) a plain count, other members passed over: hands
// out what read_flat_delta's reading gives; false (nothing handed out) for
// any other text.
bool read_quick_delta(std::string_view data, DeltaKind kind, ToolAccumulator& tools,
                      std::vector<StreamChunk>& out) {
  compact::Reader r(data);
  if (!r.open_object()) return false;
  std::uint64_t index = 0;
  bool has_index = false;
  compact::String delta;
  bool has_delta = false;
  std::string_view key;
  for (;;) {
    const compact::Reader::Step step = r.next_member(key);
    if (step == compact::Reader::Step::kClose) break;
    if (step == compact::Reader::Step::kNo) return false;
    if (key == "delta") {
      // A repeated "delta" is not settled here but handed on to read_flat_delta(), where the last
      // one wins. A repeated "output_index" is treated the same way.
      if (has_delta || !r.string(delta)) return false;
      has_delta = true;
    } else if (key == "output_index") {
      if (has_index || !r.u64(index)) return false;
      has_index = true;
    } else if (!r.skip()) {
      return false;
    }
  }
  // Nothing is handed out before the whole text has been accepted, so the caller can start over
  // with another reader without doubling a delta.
  if (!has_delta || !r.at_end()) return false;
  switch (kind) {
    case DeltaKind::kText: out.emplace_back(StreamChunk::Text{delta.take()}); break;
    case DeltaKind::kReasoning: out.emplace_back(StreamChunk::Reasoning{delta.take()}); break;
    case DeltaKind::kArguments:
      tools.add_delta(static_cast<std::uint32_t>(index), std::nullopt, std::nullopt, delta.view);
      break;
    case DeltaKind::kOther: break;
  }
  return true;
}

}  // namespace

// Adds the event's chunks to `out` without clearing it, so one vector can gather several events.
// When it fails, this event has added nothing to `out` or `tools`.
base::Result<void, LlmError> read_event(std::string_view name, std::string_view data,
                                        ToolAccumulator& tools, ResponsesStreamState& state,
                                        std::vector<StreamChunk>& out) {
  if (const DeltaKind kind = delta_kind(name); kind != DeltaKind::kOther) {
    if (read_quick_delta(data, kind, tools, out)) return {};
    FlatDelta flat;
    if (read_flat_delta(data, flat)) {
      // A well-formed delta event without a string delta is a success that gives no chunk, as in
      // parse_event().
      if (!flat.delta) return {};
      switch (kind) {
        case DeltaKind::kText: out.emplace_back(StreamChunk::Text{std::move(*flat.delta)}); break;
        case DeltaKind::kReasoning: out.emplace_back(StreamChunk::Reasoning{std::move(*flat.delta)}); break;
        case DeltaKind::kArguments: tools.add_delta(flat.index, std::nullopt, std::nullopt, *flat.delta); break;
        case DeltaKind::kOther: break;
      }
      return {};
    }
  }
  // Reached by all events that are not deltas, and by deltas both light readers turned down.
  auto payload = json::Value::parse(data, kStreamEventJson);
  if (!payload) {
    return base::Fail(LlmError::stream(
        fmt::format("failed to parse SSE data: {}", payload.error().to_string())));
  }
  if (name == "response.failed") {
    // Stops before parse_event(), so a failure with details gives neither a usage nor a finish
    // chunk.
    if (const json::Value* error = json_pointer(*payload, "/response/error")) {
      std::string detail = failure_detail(*error);
      mend_surrogates(detail);
      return base::Fail(LlmError::stream(fmt::format("response.failed: {}", detail)));
    }
  }
  for (StreamChunk& chunk : parse_event(name, *payload, tools, state)) out.push_back(std::move(chunk));
  return {};
}

// The same reading into a fresh vector for each event; `tools` and `state` still have to be
// carried from one event to the next.
base::Result<std::vector<StreamChunk>, LlmError> read_event(std::string_view name,
                                                            std::string_view data,
                                                            ToolAccumulator& tools,
                                                            ResponsesStreamState& state) {
  std::vector<StreamChunk> out;
  if (auto read = read_event(name, data, tools, state, out); !read) return base::Fail(std::move(read).error());
  return out;
}

}  // namespace brelm::llm::openai_responses
