/*
 * Turns a test's scripted replies into HTTP answers in one of three model API wire forms and
 * serves them from a loopback server. A request reaches answer() on a server thread; it is
 * recorded, checked, and given a one-shot rule or the next queued reply under the provider's lock,
 * then waits at that reply's gate and is rendered with the lock released. Rendering replays the
 * reply's parts through a renderer for the wire form, whose events are flushed into the reply in
 * order. The rest builds adapters that point at the server, retry timing and credential fakes, and
 * the home directories a test starts from.
 */
#include "tests/support/scripted_provider.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <fstream>

#include "config/llm.h"
#include "config/records.h"
#include "json/value.h"
#include "routes/catalog.h"
#include "routes/models_cache.h"
#include "tests/support/message_order.h"

namespace brelm::testing {

namespace asio = boost::asio;

namespace {

// Why a summarising request lets the model call a tool; nullopt when it
// does not (or is no summarising request).
std::optional<std::string> summary_tool_fault(WireApi api, const std::string& body) {
  // The cheap text search comes first, so ordinary requests are not parsed here. A body that is
  // not a JSON object is no fault of this check and passes.
  if (body.find(kCheckpointRequest) == std::string::npos) return std::nullopt;
  auto request = json::Value::parse(body);
  if (!request || !request->is_object()) return std::nullopt;
  const json::Value* tools = request->find("tools");
  // With an absent or empty tool list there is nothing to call, whatever tool_choice says.
  if (tools == nullptr || !tools->is_array() || tools->as_array().empty()) return std::nullopt;
  const json::Value* choice = request->find("tool_choice");
  // The wire forms spell the same choice differently: {"tool_choice":{"type":"none"}} for
  // Anthropic messages, {"tool_choice":"none"} for both OpenAI forms. A missing choice counts as
  // permission to call, so it is a fault once tools are offered.
  const bool none = choice != nullptr &&
                    (api == WireApi::kAnthropicMessages
                         ? choice->is_object() && choice->find("type") != nullptr &&
                               choice->find("type")->is_string() &&
                               choice->find("type")->as_string() == "none"
                         : choice->is_string() && choice->as_string() == "none");
  if (none) return std::nullopt;
  return std::string("a summarising request offers tools the model may call");
}

// Port 1 on loopback: privileged, so no test peer listens there, and a
// connection to it is refused at once.
constexpr std::string_view kClosedLoopbackUrl = "http://127.0.0.1:1";

// The blank line ends the event; without it a client would join this data with the next event's.
// The dumped JSON has to stay on one line, since a line break would begin a new SSE field.
std::string data_line(const json::Value& v) { return "data: " + v.dump() + "\n\n"; }

// Puts the event name both in the SSE event field and in the payload's top-level "type", replacing
// any "type" already there. Nested objects such as an error's own "type" are untouched.
std::string named_event(std::string_view name, json::Object data) {
  data.insert_or_assign("type", std::string(name));
  return "event: " + std::string(name) + "\n" + data_line(json::Value(std::move(data)));
}

// Renders the stream parts of one reply, one SSE text per element.
class Renderer {
 public:
  // render() owns the renderer through a pointer to this base, so destruction has to be virtual.
  virtual ~Renderer() = default;
  virtual void text(const std::string& delta) = 0;
  virtual void reasoning(const std::string& delta) = 0;
  // Does nothing unless overridden, so in the two OpenAI forms a redacted part leaves no trace in
  // the stream.
  virtual void redacted_reasoning(const std::string&) {}
  virtual void tool_call(const std::string& id, const std::string& name,
                         const std::vector<std::string>& pieces) = 0;
  // Emits the closing events. The token counts are passed here, but a wire form that reports input
  // tokens at the start of the stream has already sent them.
  virtual void finish(ScriptedReply::End end, std::uint32_t input, std::uint32_t output) = 0;
  virtual void error(const std::string& message) = 0;
  // Ends the open content block, if any (before raw bytes and the end).
  virtual void close_block() {}

  // Events rendered but not yet handed to the Reply. render() drains and clears this list before
  // each raw, pause or wait part and once at the end, which keeps the order of the script.
  std::vector<std::string> events;
};

class CompletionsRenderer final : public Renderer {
 public:
  void text(const std::string& delta) override { delta_event(json::Object{{"content", delta}}); }
  void reasoning(const std::string& delta) override {
    delta_event(json::Object{{"reasoning_content", delta}});
  }
  // Sends one delta per argument piece. The pieces "{\"pa" and "th\":1}" give two deltas with the
  // same index: the first has id, type, name and "{\"pa", the second only index and "th\":1}". A
  // client has to join them by index.
  void tool_call(const std::string& id, const std::string& name,
                 const std::vector<std::string>& pieces) override {
    const std::uint64_t index = tools_++;
    // A call with no pieces still needs one delta, or its id and name would never be sent; that
    // delta has empty arguments.
    for (std::size_t i = 0; i < std::max<std::size_t>(pieces.size(), 1); ++i) {
      json::Object fn{{"arguments", pieces.empty() ? std::string() : pieces[i]}};
      json::Object call{{"index", index}};
      if (i == 0) {
        fn.insert_or_assign("name", name);
        call.insert_or_assign("id", id);
        call.insert_or_assign("type", "function");
      }
      call.insert_or_assign("function", std::move(fn));
      delta_event(json::Object{{"tool_calls", json::Array{std::move(call)}}});
    }
  }
  // Three events close the stream: the finish reason with an empty delta, the usage with an empty
  // choices array, and the [DONE] marker. A client that stops reading at the finish reason misses
  // the usage.
  void finish(ScriptedReply::End end, std::uint32_t input, std::uint32_t output) override {
    const char* reason = end == ScriptedReply::End::kStop     ? "stop"
                         : end == ScriptedReply::End::kLength ? "length"
                                                              : "tool_calls";
    events.push_back(data_line(json::Object{
        {"choices", json::Array{json::Object{
                        {"index", 0}, {"delta", json::Object{}}, {"finish_reason", reason}}}}}));
    events.push_back(data_line(json::Object{
        {"choices", json::Array{}},
        {"usage", json::Object{{"prompt_tokens", input}, {"completion_tokens", output}}}}));
    events.push_back("data: [DONE]\n\n");
  }
  void error(const std::string& message) override {
    events.push_back(data_line(json::Object{{"error", json::Object{{"message", message}}}}));
  }

 private:
  void delta_event(json::Object delta) {
    events.push_back(data_line(json::Object{
        {"choices", json::Array{json::Object{{"index", 0}, {"delta", std::move(delta)}}}}}));
  }
  // Index of the next tool call in this reply. It moves once per call and not once per piece, so
  // parallel calls stay apart.
  std::uint64_t tools_ = 0;
};

class ResponsesRenderer final : public Renderer {
 public:
  void text(const std::string& delta) override {
    events.push_back(named_event("response.output_text.delta",
                                 json::Object{{"output_index", item_}, {"delta", delta}}));
  }
  void reasoning(const std::string& delta) override {
    events.push_back(named_event("response.reasoning_summary_text.delta",
                                 json::Object{{"output_index", item_}, {"delta", delta}}));
  }
  // The call gets an output index of its own, and the counter moves on again afterwards so that
  // later text does not share it. For text, call, text the indexes are 0, 1 and 2; two calls in a
  // row get 1 and 3.
  void tool_call(const std::string& id, const std::string& name,
                 const std::vector<std::string>& pieces) override {
    const std::uint64_t index = ++item_;
    events.push_back(named_event(
        "response.output_item.added",
        json::Object{{"output_index", index},
                     {"item", json::Object{{"type", "function_call"},
                                           {"call_id", id},
                                           {"name", name},
                                           {"arguments", ""}}}}));
    for (const std::string& piece : pieces) {
      events.push_back(named_event("response.function_call_arguments.delta",
                                   json::Object{{"output_index", index}, {"delta", piece}}));
    }
    // The closing item holds only its type. The call id and name are sent in the "added" event and
    // the arguments in the deltas, so a client has to collect them from there.
    events.push_back(named_event(
        "response.output_item.done",
        json::Object{{"output_index", index}, {"item", json::Object{{"type", "function_call"}}}}));
    ++item_;
  }
  // This form has no finish reason for tool calls: kStop and kToolCalls both end in
  // response.completed, and only kLength gives response.incomplete with its reason.
  void finish(ScriptedReply::End end, std::uint32_t input, std::uint32_t output) override {
    json::Object response{
        {"usage", json::Object{{"input_tokens", input}, {"output_tokens", output}}}};
    if (end == ScriptedReply::End::kLength) {
      response.insert_or_assign("incomplete_details",
                                json::Object{{"reason", "max_output_tokens"}});
      events.push_back(
          named_event("response.incomplete", json::Object{{"response", std::move(response)}}));
    } else {
      events.push_back(
          named_event("response.completed", json::Object{{"response", std::move(response)}}));
    }
  }
  void error(const std::string& message) override {
    events.push_back(named_event("error", json::Object{{"message", message}}));
  }

 private:
  // Output index that text and reasoning deltas use now. Both share it, as neither one advances
  // it.
  std::uint64_t item_ = 0;
};

class AnthropicRenderer final : public Renderer {
 public:
  // Has to be the first event of the stream, before any content block. It carries the input token
  // count, so render() must know the usage before it replays the parts; the output count of 1 is
  // superseded by the one in message_delta.
  void start(std::uint32_t input) {
    events.push_back(named_event(
        "message_start",
        json::Object{{"message", json::Object{{"id", "msg_scripted"},
                                              {"role", "assistant"},
                                              {"content", json::Array{}},
                                              {"usage", json::Object{{"input_tokens", input},
                                                                     {"output_tokens", 1}}}}}}));
  }
  // Consecutive text parts extend one block: "Hel" then "lo" give one start event and two deltas.
  // A change to another kind closes the block and opens the next index.
  void text(const std::string& delta) override {
    open("text", json::Object{{"type", "text"}, {"text", ""}});
    block_delta(json::Object{{"type", "text_delta"}, {"text", delta}});
  }
  void reasoning(const std::string& delta) override {
    open("thinking", json::Object{{"type", "thinking"}, {"thinking", ""}});
    block_delta(json::Object{{"type", "thinking_delta"}, {"thinking", delta}});
  }
  // The data travels whole in the start event, with no deltas. Closing on both sides keeps two
  // redacted parts in a row as two blocks, which open() would otherwise merge because their kind
  // is the same.
  void redacted_reasoning(const std::string& data) override {
    close_block();
    open("redacted_thinking", json::Object{{"type", "redacted_thinking"}, {"data", data}});
    close_block();
  }
  // Each call is a block of its own, closed at once so that nothing later is added to it. The
  // start event has an empty input object and the arguments follow as partial JSON; with no
  // pieces, that empty object is all that is sent.
  void tool_call(const std::string& id, const std::string& name,
                 const std::vector<std::string>& pieces) override {
    close_block();
    open("tool_use", json::Object{{"type", "tool_use"},
                                  {"id", id},
                                  {"name", name},
                                  {"input", json::Object{}}});
    for (const std::string& piece : pieces) {
      block_delta(json::Object{{"type", "input_json_delta"}, {"partial_json", piece}});
    }
    close_block();
  }
  // The open block has to be stopped before message_delta, or the stream would end inside it. The
  // input count is ignored here because start() has sent it.
  void finish(ScriptedReply::End end, std::uint32_t, std::uint32_t output) override {
    close_block();
    const char* reason = end == ScriptedReply::End::kStop     ? "end_turn"
                         : end == ScriptedReply::End::kLength ? "max_tokens"
                                                              : "tool_use";
    events.push_back(named_event(
        "message_delta", json::Object{{"delta", json::Object{{"stop_reason", reason}}},
                                      {"usage", json::Object{{"output_tokens", output}}}}));
    events.push_back(named_event("message_stop", json::Object{}));
  }
  void error(const std::string& message) override {
    events.push_back(named_event(
        "error",
        json::Object{{"error", json::Object{{"type", "overloaded_error"}, {"message", message}}}}));
  }
  // Safe to call with no block open, so callers need not check. The index advances only when a
  // block really closes, which keeps block indexes consecutive from 0.
  void close_block() override {
    if (open_.empty()) return;
    events.push_back(named_event("content_block_stop", json::Object{{"index", index_}}));
    open_.clear();
    ++index_;
  }

 private:
  // Keeps the invariant that at most one block is open. A request for the kind already open
  // continues that block and drops the new start data; tool_use is excepted because each call
  // needs its own id and name.
  void open(std::string_view kind, json::Object block) {
    if (open_ == kind && kind != "tool_use") return;
    close_block();
    open_ = std::string(kind);
    events.push_back(named_event("content_block_start",
                                 json::Object{{"index", index_}, {"content_block", std::move(block)}}));
  }
  // Applies to the block at the current index, so open() has to come first.
  void block_delta(json::Object delta) {
    events.push_back(named_event("content_block_delta",
                                 json::Object{{"index", index_}, {"delta", std::move(delta)}}));
  }
  // Kind of the open block; empty when none is open.
  std::string open_;
  std::uint64_t index_ = 0;
};

// Joins several lambdas into one visitor by bringing all their call operators into one overload
// set. The visit in render() then fails to compile if a part type has no handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

ScriptedReply::ScriptedReply() = default;
// Copies share their gates, since parts and gate_ hold shared pointers: opening the test's gate
// releases every copy of the reply.
ScriptedReply::ScriptedReply(const ScriptedReply&) = default;
ScriptedReply::ScriptedReply(ScriptedReply&&) noexcept = default;
ScriptedReply& ScriptedReply::operator=(const ScriptedReply&) = default;
ScriptedReply& ScriptedReply::operator=(ScriptedReply&&) noexcept = default;
ScriptedReply::~ScriptedReply() = default;

ScriptedReply& ScriptedReply::text(std::string delta) {
  parts_.emplace_back(Text{std::move(delta)});
  return *this;
}
ScriptedReply& ScriptedReply::reasoning(std::string delta) {
  parts_.emplace_back(Reasoning{std::move(delta)});
  return *this;
}
ScriptedReply& ScriptedReply::redacted_reasoning(std::string data) {
  parts_.emplace_back(Redacted{std::move(data)});
  return *this;
}
ScriptedReply& ScriptedReply::tool_call(std::string id, std::string name,
                                        std::vector<std::string> argument_pieces) {
  parts_.emplace_back(ToolCall{std::move(id), std::move(name), std::move(argument_pieces)});
  return *this;
}
ScriptedReply& ScriptedReply::usage(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  parts_.emplace_back(Usage{input_tokens, output_tokens});
  return *this;
}
ScriptedReply& ScriptedReply::finish(End end) {
  parts_.emplace_back(Finish{end});
  return *this;
}
// Only stops render() from adding the implied ending. It is a flag and not a part, so its place in
// the chain does not matter, and an explicit finish() is still sent.
ScriptedReply& ScriptedReply::unfinished() {
  unfinished_ = true;
  return *this;
}
ScriptedReply& ScriptedReply::stream_error(std::string message) {
  parts_.emplace_back(Error{std::move(message)});
  return *this;
}
ScriptedReply& ScriptedReply::raw_event(std::string sse_bytes) {
  parts_.emplace_back(Raw{std::move(sse_bytes)});
  return *this;
}
ScriptedReply& ScriptedReply::pause(Millis delay) {
  parts_.emplace_back(Pause{delay});
  return *this;
}
// The gate must not be null: the callback made in render() and the provider's destructor both
// dereference it.
ScriptedReply& ScriptedReply::wait_for(std::shared_ptr<ReplyGate> gate) {
  parts_.emplace_back(Wait{std::move(gate)});
  return *this;
}
std::vector<std::shared_ptr<ReplyGate>> ScriptedReply::gates() const {
  std::vector<std::shared_ptr<ReplyGate>> out;
  if (gate_) out.push_back(gate_);
  for (const Part& p : parts_) {
    if (const auto* w = std::get_if<Wait>(&p)) out.push_back(w->gate);
  }
  return out;
}
ScriptedReply& ScriptedReply::held_by(std::shared_ptr<ReplyGate> gate) {
  gate_ = std::move(gate);
  return *this;
}

// Wakes the calls held in pass(). The flag is set under the mutex, so a call that has just tested
// it cannot miss the notification and sleep on.
void ReplyGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

int ReplyGate::arrived() const {
  std::lock_guard lock(mu_);
  return arrived_;
}

// Returns at once if enough calls have already arrived, so a test may start waiting after the call
// got there. The count never falls; waiting for a second call at the same gate takes n = 2.
bool ReplyGate::wait_arrived(int n, Millis timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
}

void ReplyGate::pass() {
  std::unique_lock lock(mu_);
  ++arrived_;
  // Testers in wait_arrived() and calls held here share one condition variable, so all are woken
  // and each rechecks its own condition. On an open gate the call is still counted and goes
  // straight through.
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

// Like unfinished(), a flag whose place in the chain does not matter: all parts go out first, no
// implied ending is added, and then the connection goes quiet.
ScriptedReply& ScriptedReply::stall() {
  stall_ = true;
  return *this;
}

ScriptedReply& ScriptedReply::then_drop_connection() {
  drop_after_ = true;
  return *this;
}

ScriptedReply ScriptedReply::http_error(int status, std::string body,
                                        std::optional<std::string> retry_after) {
  ScriptedReply r;
  Reply reply = Reply::text(status, std::move(body), "application/json");
  // The value is passed on as text, so a test can send seconds, a date or something malformed.
  // Without a value the header is left out.
  if (retry_after) reply.header("Retry-After", *retry_after);
  r.whole_ = std::move(reply);
  return r;
}

ScriptedReply ScriptedReply::connection_reset() {
  Reply reply;
  reply.reset_before_head = true;
  return raw(std::move(reply));
}

ScriptedReply ScriptedReply::context_overflow(std::uint32_t used, std::uint32_t limit) {
  ScriptedReply r;
  r.overflow_used_ = used;
  r.overflow_limit_ = limit;
  return r;
}

ScriptedReply ScriptedReply::raw(Reply reply) {
  ScriptedReply r;
  r.whole_ = std::move(reply);
  return r;
}

Reply ScriptedReply::render(WireApi api) const {
  // A whole reply skips the stream altogether: parts added to it, and the stall and drop flags,
  // have no effect. A held_by() gate still works, because answer() waits at it before rendering.
  if (whole_) return *whole_;
  // context_overflow() sets both numbers together, so testing one is enough to read the other.
  // With 130000 and 128000 the Anthropic text is "prompt is too long: 130000 tokens > 128000
  // maximum"; the OpenAI text names the limit first.
  if (overflow_used_) {
    json::Value body;
    if (api == WireApi::kAnthropicMessages) {
      body = json::Object{
          {"type", "error"},
          {"error", json::Object{{"type", "invalid_request_error"},
                                 {"message", "prompt is too long: " + std::to_string(*overflow_used_) +
                                                 " tokens > " + std::to_string(*overflow_limit_) +
                                                 " maximum"}}}};
    } else {
      body = json::Object{
          {"error", json::Object{{"type", "invalid_request_error"},
                                 {"code", "context_length_exceeded"},
                                 {"message", "This model's maximum context length is " +
                                                 std::to_string(*overflow_limit_) +
                                                 " tokens. However, you requested " +
                                                 std::to_string(*overflow_used_) + " tokens."}}}};
    }
    return Reply::text(400, body.dump(), "application/json");
  }

  std::unique_ptr<Renderer> renderer;
  Usage usage{10, 5};
  // Usage is collected before anything is rendered, because the Anthropic form reports input
  // tokens in its first event. The last usage part wins wherever it stands in the script; without
  // one, the counts are 10 and 5.
  for (const Part& p : parts_) {
    if (const auto* u = std::get_if<Usage>(&p)) usage = *u;
  }
  switch (api) {
    case WireApi::kChatCompletions: renderer = std::make_unique<CompletionsRenderer>(); break;
    case WireApi::kResponses: renderer = std::make_unique<ResponsesRenderer>(); break;
    case WireApi::kAnthropicMessages: {
      auto a = std::make_unique<AnthropicRenderer>();
      a->start(usage.input);
      renderer = std::move(a);
      break;
    }
  }

  Reply reply = Reply::sse({});
  // Moves the pending events into the reply, one chunk each. It has to run before raw bytes, a
  // delay or a gate is added, or text scripted earlier would be sent after them.
  auto flush = [&] {
    for (std::string& e : renderer->events) reply.chunk(std::move(e));
    renderer->events.clear();
  };
  bool ended = false;
  bool any_tool = false;
  for (const Part& p : parts_) {
    // Parts after a finish or a stream error are dropped, so nothing follows a terminal event.
    if (ended) break;
    std::visit(Overloaded{
                   [&](const Text& t) { renderer->text(t.delta); },
                   [&](const Reasoning& t) { renderer->reasoning(t.delta); },
                   [&](const Redacted& r) { renderer->redacted_reasoning(r.data); },
                   [&](const ToolCall& c) {
                     any_tool = true;
                     renderer->tool_call(c.id, c.name, c.pieces);
                   },
                   [&](const Usage&) {},
                   [&](const Finish& f) {
                     renderer->finish(f.end, usage.input, usage.output);
                     ended = true;
                   },
                   [&](const Error& e) {
                     renderer->error(e.message);
                     ended = true;
                   },
                   [&](const Raw& r) {
                     flush();
                     reply.chunk(r.bytes);
                   },
                   [&](const Pause& d) {
                     flush();
                     reply.delay(d.delay);
                   },
                   [&](const Wait& w) {
                     flush();
                     // The lambda keeps its own shared pointer, as the Reply can outlive this
                     // ScriptedReply. The gate is passed when the server reaches this step while
                     // sending, not while rendering.
                     reply.then_call([gate = w.gate] { gate->pass(); });
                   },
               },
               p);
  }
  if (!ended && !unfinished_ && !stall_) {
    // The implied ending looks at the whole script: one tool call anywhere makes it kToolCalls,
    // even if text came after it.
    renderer->finish(any_tool ? End::kToolCalls : End::kStop, usage.input, usage.output);
  }
  flush();
  if (stall_) reply.stall();
  reply.drop_after = drop_after_;
  return reply;
}

ScriptedProvider::ScriptedProvider(WireApi api) : api_(api) {
  // The handler captures this, so the provider must stay at one address; its mutex member already
  // rules out copying and moving.
  server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// Opens the gates before the members go: server_ is destroyed first, and a server thread still
// held in pass() would keep it from stopping. Holding mu_ here cannot deadlock with such a call,
// as answer() waits at gates without it.
ScriptedProvider::~ScriptedProvider() {
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<ReplyGate>& gate : gates_) gate->open();
}

void ScriptedProvider::keep_gate(const ScriptedReply& reply) {
  // gates() returns a fresh vector, so moving from it leaves the reply's own pointers intact. A
  // gate listed twice does no harm, since opening it again changes nothing.
  for (std::shared_ptr<ReplyGate>& gate : reply.gates()) gates_.push_back(std::move(gate));
}

std::string ScriptedProvider::base_url() const {
  // The OpenAI adapters append "/v1" to a base URL without it; the
  // Anthropic adapter posts to "{base}/v1/messages".
  return api_ == WireApi::kAnthropicMessages ? server_.url("") : server_.url("/v1");
}

std::string_view ScriptedProvider::call_path() const {
  switch (api_) {
    case WireApi::kChatCompletions: return "/v1/chat/completions";
    case WireApi::kResponses: return "/v1/responses";
    case WireApi::kAnthropicMessages: return "/v1/messages";
  }
  return "";
}

void ScriptedProvider::enqueue(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  // Registered on adding, so the destructor can open the gate whichever moment the reply is taken
  // at.
  keep_gate(reply);
  queue_.push_back(std::move(reply));
}

// Wraps the fixed reply as a maker so that both sorts of rule share one list and one order. Its
// gates are registered only when the rule matches, since no call can wait at them earlier.
void ScriptedProvider::when(Matcher matcher, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  MakeReply given = [reply = std::move(reply)](const RecordedRequest&) { return reply; };
  rules_.emplace_back(std::move(matcher), std::move(given));
}

void ScriptedProvider::when_made(Matcher matcher, MakeReply make) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(matcher), std::move(make));
}

void ScriptedProvider::when_body_contains(std::string needle, ScriptedReply reply) {
  when([needle = std::move(needle)](const RecordedRequest& r) {
    return r.body.find(needle) != std::string::npos;
  }, std::move(reply));
}

std::vector<RecordedRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mu_);
  return answered_;
}

std::vector<std::string> ScriptedProvider::bodies() const {
  std::vector<std::string> out;
  // requests() returns a copy, so the bodies can be moved out without touching the record.
  for (auto& r : requests()) out.push_back(std::move(r.body));
  return out;
}

void ScriptedProvider::set_models(std::vector<ListedModel> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}

void ScriptedProvider::enforce_message_order() {
  std::lock_guard lock(mu_);
  enforce_order_ = true;
}

// Turns off only the message check. The summary check set by refuse_tool_calls_in_summaries() is
// tested separately in answer() and stays on.
void ScriptedProvider::accept_any_request() {
  std::lock_guard lock(mu_);
  enforce_order_ = false;
}

std::vector<std::string> ScriptedProvider::order_faults() const {
  std::lock_guard lock(mu_);
  return order_faults_;
}

void ScriptedProvider::refuse_tool_calls_in_summaries() {
  std::lock_guard lock(mu_);
  strict_summaries_ = true;
}

std::string checkpoint_answer(const std::string& note) {
  return "## Primary Request and Intent\n- " + note +
         "\n\n## Key Technical Concepts\n- (none)\n\n## Files and Code\n- (none)\n\n"
         "## Errors and Fixes\n- (none)\n\n## Pending Jobs\n- (none)\n\n## Current Work\n- "
         "(none)\n\n## Next Step\n- (none)\n\n## Critical Context\n- (none)";
}

// Every request is recorded, including those answered with the model list, a 404 or a refusal.
// Only a request that passes the path and fault checks can use up a rule or a queued reply.
Reply ScriptedProvider::answer(const RecordedRequest& request) {
  std::optional<ScriptedReply> chosen;
  {
    // The request is listed in the same step as its reply is chosen: a
    // test that sees it knows the rule or queued reply it took is gone.
    std::lock_guard lock(mu_);
    answered_.push_back(request);
    // Until set_models() is called this branch is skipped and the request falls through to the 404
    // below. An empty list does count as set and answers with an empty data array.
    if (request.method == "GET" && request.target.starts_with("/v1/models") && models_) {
      json::Array data;
      for (const ListedModel& m : *models_) {
        json::Object entry{{"id", m.id}};
        if (m.context_window > 0) entry.insert_or_assign("context_length", m.context_window);
        data.push_back(std::move(entry));
      }
      return Reply::text(200, json::Value(json::Object{{"data", std::move(data)}}).dump(), "application/json");
    }
    // The target is compared whole, so a query string after the right path also gives a 404.
    if (request.target != call_path()) {
      return Reply::text(404, "unexpected path " + request.target);
    }
    std::optional<std::string> fault;
    if (enforce_order_) fault = request_fault(api_, request.body);
    // Runs only when the first check found nothing, so a request adds at most one entry to
    // order_faults_.
    if (!fault && strict_summaries_) fault = summary_tool_fault(api_, request.body);
    {
      if (fault) {
        order_faults_.push_back(*fault);
        json::Value error = api_ == WireApi::kAnthropicMessages
                                ? json::Value(json::Object{
                                      {"type", "error"},
                                      {"error", json::Object{{"type", "invalid_request_error"},
                                                             {"message", *fault}}}})
                                : json::Value(json::Object{
                                      {"error", json::Object{{"message", *fault},
                                                             {"type", "invalid_request_error"},
                                                             {"param", "messages"},
                                                             {"code", nullptr}}}});
        return Reply::text(400, error.dump(), "application/json");
      }
    }
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      // Matchers run under mu_, which is not recursive, so a matcher must not call the provider,
      // just as a maker must not.
      if (it->first(request)) {
        // The reply is made before the rule is erased, because erasing destroys the maker and
        // invalidates the iterator; the loop has to stop right after for the same reason.
        chosen = it->second(request);
        keep_gate(*chosen);
        rules_.erase(it);
        break;
      }
    }
    if (!chosen && !queue_.empty()) {
      chosen = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (!chosen) return Reply::text(500, "no scripted reply");
  // Waits with mu_ released. Under the lock, one held call would block every other request,
  // enqueue() and the destructor that opens the gate.
  if (chosen->gate()) chosen->gate()->pass();
  return chosen->render(api_);
}

llm::AdapterConfig ScriptedProvider::adapter_config(
    std::string route, llm::ModelList models, std::shared_ptr<llm::CredentialResolver> credentials,
    std::shared_ptr<llm::RetryTiming> timing) const {
  llm::AdapterConfig cfg;
  cfg.provider_name = std::move(route);
  cfg.base_url = base_url();
  cfg.credentials = std::move(credentials);
  cfg.models = std::move(models);
  cfg.http = llm::HttpSettings{.timeout = llm::Millis(10000),
                               .stream_idle_timeout = llm::Millis(10000),
                               .max_retries = 2,
                               .retry_mode = llm::RetryMode::kNormal};
  // A test that wants to read the recorded delays passes its own timing and keeps the pointer; the
  // default one is created here and not handed back separately.
  cfg.http_env = {timing ? std::move(timing) : std::make_shared<InstantRetryTiming>(), false};
  return cfg;
}

// Gives nullptr when the adapter's create() fails, and the error itself is dropped, so callers
// check the pointer before use.
std::shared_ptr<llm::LlmAdapter> ScriptedProvider::make_adapter(asio::any_io_executor executor,
                                                                llm::AdapterConfig config) const {
  switch (api_) {
    case WireApi::kChatCompletions: {
      auto a = llm::OpenAiCompletionsAdapter::create(std::move(executor), std::move(config), false, true);
      return a ? std::shared_ptr<llm::LlmAdapter>(std::move(*a)) : nullptr;
    }
    case WireApi::kResponses: {
      auto a = llm::OpenAiResponsesAdapter::create(std::move(executor), std::move(config));
      return a ? std::shared_ptr<llm::LlmAdapter>(std::move(*a)) : nullptr;
    }
    case WireApi::kAnthropicMessages: {
      auto a = llm::AnthropicAdapter::create(std::move(executor), std::move(config), std::nullopt,
                                             false);
      return a ? std::shared_ptr<llm::LlmAdapter>(std::move(*a)) : nullptr;
    }
  }
  return nullptr;
}

// A constant clock makes any wait computed from an absolute time come out the same on each run.
base::WallTime InstantRetryTiming::now() const {
  return std::chrono::system_clock::from_time_t(1700000000);
}

// The delay is recorded when the coroutine runs, not when it is created. Nothing is awaited while
// the lock is held, so it cannot be carried over a suspension.
asio::awaitable<void> InstantRetryTiming::sleep(llm::Millis delay) {
  std::lock_guard lock(mu_);
  slept_.push_back(delay.count());
  co_return;
}

std::vector<std::int64_t> InstantRetryTiming::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

FakeCredentialResolver::FakeCredentialResolver(std::string id,
                                               std::optional<llm::ResolvedCredential> current)
    : current(std::move(current)), id_(std::move(id)) {}

FakeCredentialResolver::~FakeCredentialResolver() = default;

asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
FakeCredentialResolver::resolve() {
  // Counts failed resolves too. A set error wins over current and stays until the test clears it;
  // an empty current is a success that yields no credential.
  ++resolves;
  if (resolve_error) co_return base::Fail(*resolve_error);
  co_return current;
}

asio::awaitable<base::Result<llm::ResolvedCredential, llm::AuthError>>
FakeCredentialResolver::force_refresh(std::string rejected_secret) {
  // The secret is recorded before the script is consulted, so a refresh that fails for want of an
  // answer is listed as well. The new credential is only returned: current is unchanged, and a
  // later resolve() still yields the old one.
  rejected.push_back(std::move(rejected_secret));
  if (refreshes.empty()) {
    co_return base::Fail(llm::AuthError{llm::AuthError::Kind::kRefreshFailed, id_, "no scripted refresh"});
  }
  auto next = std::move(refreshes.front());
  refreshes.pop_front();
  co_return next;
}

bool write_loopback_presets(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home / "presets" / "llm", ec);
  if (ec) return false;
  // Ids, names and auth stay, and with them the routes' ids and the
  // dormant-route messages the tests check.
  for (config::LlmPresetCatalogEntry entry : routes::catalog::builtin_presets()) {
    // The loop variable is a copy, so the built-in catalog keeps its real URLs.
    for (auto& channel : entry.channels) channel.base_url = kClosedLoopbackUrl;
    std::ofstream out(home / "presets" / "llm" / (entry.id + ".json"));
    out << config::write_json(entry);
    // Closing flushes the buffer, so a write error that shows up only then is still seen by the
    // check below. The first failure ends the loop and leaves the files already written in place.
    out.close();
    if (!out) return false;
  }
  return true;
}

bool write_scripted_preset(const std::filesystem::path& home, const std::string& id,
                           const std::string& base_url, WireApi api) {
  std::error_code ec;
  std::filesystem::create_directories(home / "presets" / "llm", ec);
  if (ec) return false;
  std::ofstream preset(home / "presets" / "llm" / (id + ".json"));
  const char* api_name = api == WireApi::kResponses           ? "openai-responses"
                         : api == WireApi::kAnthropicMessages ? "anthropic-messages"
                                                              : "openai-completions";
  std::string name = id;  // "scripted" is named "Scripted"
  // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  // The JSON is put together as text without escaping, so id and base_url must hold no quotes,
  // backslashes or control characters.
  preset << R"({"id":")" << id << R"(","name":")" << name << R"(","api":")" << api_name
         << R"(","channels":[{"id":"api",)"
            R"("label":"API","base_url":")" + base_url +
                R"(","supported_auth":["api_key_env"],"default_auth":"api_key_env"}]})";
  preset.close();
  if (!preset) return false;
  config::ModelInfo m;
  m.id = "m";
  m.name = "m";
  // The id and "api" here have to match the preset's id and its channel id above, as they select
  // the cache file for that route.
  auto cache = routes::model_fetcher::cache_file_path(home / "cache", id, "api");
  return cache && routes::model_fetcher::write_cache(*cache, {m}).ok();
}

// Writes to the cache path that write_scripted_home() also uses, so call it afterwards: that
// function writes the same model there without setting a window.
bool write_model_window(const std::filesystem::path& home, std::uint32_t window) {
  config::ModelInfo m;
  m.id = "m";
  m.name = "m";
  m.context_window = window;
  auto cache = routes::model_fetcher::cache_file_path(home / "cache", "scripted", "api");
  return cache && routes::model_fetcher::write_cache(*cache, {m}).ok();
}

bool write_scripted_home(const std::filesystem::path& home, const std::filesystem::path& workspace,
                         const std::string& base_url, WireApi api) {
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);
  if (ec) return false;
  // The scripted preset is written last, so it would replace a built-in of the same id, and it is
  // not attempted if the built-ins fail. The home directory itself is created on the way by the
  // first call.
  return write_loopback_presets(home) && write_scripted_preset(home, "scripted", base_url, api);
}

}  // namespace brelm::testing
