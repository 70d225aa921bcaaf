// A model provider on loopback for every test above the LLM wire layer.
//
// ScriptedProvider answers streaming model calls with scripted replies in
// one wire form (OpenAI chat completions, OpenAI responses or Anthropic
// messages), rendered as real server-sent events over HTTP, and records
// every request it receives.
//
//   ScriptedProvider provider(WireApi::kAnthropicMessages);
//   provider.enqueue(ScriptedReply().text("Hel").text("lo"));
//   provider.when_body_contains("session-b", ScriptedReply().tool_call("c1", "read", {"{\"pa", "th\":1}"}));
//   auto adapter = provider.make_adapter(rt.executor(), "route-a", {model});
//   ... adapter->stream(...) ...
//   provider.bodies();  // every request body, in the order they took replies
//
// Choosing a reply: the first rule added with when()/when_body_contains()
// whose matcher accepts the request is used (and dropped); otherwise the
// next reply of the queue. So the calls of two sessions can interleave in
// any order as long as each one is matched by something it sends. A
// request that nothing answers gets "500 no scripted reply".
//
// Holding a call in flight: a reply held_by() a ReplyGate is sent only
// once the test opens the gate, so the caller stays inside the call (a
// compaction's summary, a turn's model step) for as long as the test needs:
//
//   auto gate = std::make_shared<ReplyGate>();
//   provider.enqueue(ScriptedReply().text("summary").held_by(gate));
//   ... start the call; gate->wait_arrived(1); act while it waits ...
//   gate->open();
//
// Thread-safe: replies may be added while calls run; each connection is
// served on its own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/adapter.h"
#include "tests/support/loopback_server.h"

namespace brelm::testing {

enum class WireApi { kChatCompletions, kResponses, kAnthropicMessages };

// Where held replies wait (above). Thread-safe. Once open, it stays open;
// a provider opens the gates of its replies when it goes away, so that no
// call waits past the test.
class ReplyGate {
 public:
  void open();
  // The calls that have reached the gate, waiting or let through.
  int arrived() const;
  // Waits until `n` calls have reached the gate (bounded only against a
  // hang); false when they did not.
  bool wait_arrived(int n, Millis timeout = Millis(60000)) const;
  // Counts a call and waits until the gate opens.
  void pass();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// One answer. Stream parts are sent in the order added, one event (or one
// event group) per part. Unless finish() or unfinished() is called, the
// stream ends with the finish the parts imply: "tool_calls" when there is a
// tool call, else "stop".
class ScriptedReply {
 public:
  enum class End { kStop, kLength, kToolCalls };

  // Out of line (scripted_provider.cc): each test copies and destroys
  // replies without expanding the parts' variant machinery itself.
  ScriptedReply();
  ScriptedReply(const ScriptedReply&);
  ScriptedReply(ScriptedReply&&) noexcept;
  ScriptedReply& operator=(const ScriptedReply&);
  ScriptedReply& operator=(ScriptedReply&&) noexcept;
  ~ScriptedReply();

  // Stream parts.
  ScriptedReply& text(std::string delta);
  ScriptedReply& reasoning(std::string delta);
  // A block of thinking the provider encrypted (Anthropic's
  // redacted_thinking, sent whole); the other APIs have none and send
  // nothing for it.
  ScriptedReply& redacted_reasoning(std::string data);
  // One tool call whose arguments arrive in `argument_pieces` (JSON text cut
  // anywhere), interleaved with nothing else.
  ScriptedReply& tool_call(std::string id, std::string name,
                           std::vector<std::string> argument_pieces);
  ScriptedReply& usage(std::uint32_t input_tokens, std::uint32_t output_tokens);
  ScriptedReply& finish(End end);
  ScriptedReply& unfinished();  // the stream ends without a terminal event
  // The provider's in-stream error event; the stream ends after it.
  ScriptedReply& stream_error(std::string message);
  ScriptedReply& raw_event(std::string sse_bytes);  // sent as written
  ScriptedReply& pause(Millis delay);
  // The stream stops here (after what came before went out) until `gate`
  // opens, counting itself as an arrival there.
  ScriptedReply& wait_for(std::shared_ptr<ReplyGate> gate);
  ScriptedReply& stall();  // stops sending and keeps the connection open
  // The whole reply goes out, then the server closes its connection
  // unannounced (a kept-alive connection dropped by the server).
  ScriptedReply& then_drop_connection();
  // Nothing is sent, not even the status line, until `gate` opens.
  ScriptedReply& held_by(std::shared_ptr<ReplyGate> gate);
  const std::shared_ptr<ReplyGate>& gate() const { return gate_; }
  // Every gate the reply waits at: held_by's and wait_for's.
  std::vector<std::shared_ptr<ReplyGate>> gates() const;

  // Whole answers instead of a stream.
  static ScriptedReply http_error(int status, std::string body,
                                  std::optional<std::string> retry_after = std::nullopt);
  // The 400 a provider sends when the prompt does not fit; the adapters read
  // it as "context window exceeded: {used} > {limit}".
  static ScriptedReply context_overflow(std::uint32_t used = 130000, std::uint32_t limit = 128000);
  static ScriptedReply raw(Reply reply);  // any loopback reply, for what the above lacks
  // The connection is reset (TCP RST) after the request is read, before
  // any byte of an answer.
  static ScriptedReply connection_reset();

  // The HTTP reply in the given wire form.
  Reply render(WireApi api) const;

 private:
  struct Text { std::string delta; };
  struct Reasoning { std::string delta; };
  struct Redacted { std::string data; };
  struct ToolCall { std::string id, name; std::vector<std::string> pieces; };
  struct Usage { std::uint32_t input = 0, output = 0; };
  struct Finish { End end; };
  struct Error { std::string message; };
  struct Raw { std::string bytes; };
  struct Pause { Millis delay; };
  struct Wait { std::shared_ptr<ReplyGate> gate; };
  using Part = std::variant<Text, Reasoning, Redacted, ToolCall, Usage, Finish, Error, Raw, Pause, Wait>;

  std::vector<Part> parts_;
  bool unfinished_ = false;
  bool stall_ = false;
  bool drop_after_ = false;
  std::shared_ptr<ReplyGate> gate_;
  std::optional<Reply> whole_;            // http_error, raw
  std::optional<std::uint32_t> overflow_used_, overflow_limit_;
};

class ScriptedProvider {
 public:
  using Matcher = std::function<bool(const RecordedRequest&)>;

  explicit ScriptedProvider(WireApi api);
  ~ScriptedProvider();

  WireApi api() const { return api_; }
  // The base URL an adapter of this wire form is configured with.
  std::string base_url() const;
  // The path the adapters post to ("/v1/chat/completions", "/v1/responses",
  // "/v1/messages"); a request to another path is answered 404, but for
  // the model list once set_models has given one.
  std::string_view call_path() const;

  // What a GET of "/v1/models" answers from now on: {"data":[{"id",
  // "context_length"}]} (a context window of 0 is left out).
  struct ListedModel {
    std::string id;
    std::uint32_t context_window = 0;
  };
  void set_models(std::vector<ListedModel> models);

  // A model call that its API would refuse (message_order.h: the order of
  // its conversation, what its content may hold) is refused with the 400
  // the provider sends, without taking a reply; so every test that drives
  // a model through this provider sends only what the real API takes.
  // enforce_message_order() is that default, said out loud;
  // accept_any_request() turns the checks off for what follows (a test of
  // the wire layer that sends what no API takes on purpose).
  void enforce_message_order();
  void accept_any_request();
  // The faults of the calls refused so, in order.
  std::vector<std::string> order_faults() const;
  // From now on a summarising request (one that holds the checkpoint
  // prompt) that lets the model call a tool (it offers tools without the
  // API's tool choice "none") is refused with a 400, listed among
  // order_faults(): a provider as strict as a checkpoint needs.
  void refuse_tool_calls_in_summaries();

  void enqueue(ScriptedReply reply);
  void when(Matcher matcher, ScriptedReply reply);
  void when_body_contains(std::string needle, ScriptedReply reply);
  // A rule whose reply is made from the request it matched, for a reply
  // that names what an earlier answer returned (an id). `make` runs under
  // the provider's lock: it must not call the provider.
  using MakeReply = std::function<ScriptedReply(const RecordedRequest&)>;
  void when_made(Matcher matcher, MakeReply make);

  // The requests this provider has answered, in the order they took their
  // replies. A request is listed once its reply is chosen (a held one
  // before its gate opens), so a test that sees a call knows that the rule
  // it took can no longer answer a later one. What server()'s own queue
  // answered is in server().requests() only.
  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> bodies() const;

  // An adapter config for this provider: base URL, no proxies, instant
  // retries (`timing`, or a fresh InstantRetryTiming), 10 s timeouts, two
  // retries.
  llm::AdapterConfig adapter_config(std::string route, llm::ModelList models,
                                    std::shared_ptr<llm::CredentialResolver> credentials = nullptr,
                                    std::shared_ptr<llm::RetryTiming> timing = nullptr) const;
  // The adapter of this wire form (default options) built from `config`.
  std::shared_ptr<llm::LlmAdapter> make_adapter(boost::asio::any_io_executor executor,
                                                llm::AdapterConfig config) const;

  LoopbackServer& server() { return server_; }

 private:
  Reply answer(const RecordedRequest& request);
  void keep_gate(const ScriptedReply& reply);  // mu_ held

  WireApi api_;
  mutable std::mutex mu_;
  std::optional<std::vector<ListedModel>> models_;  // guarded by mu_
  std::vector<std::pair<Matcher, MakeReply>> rules_;
  std::deque<ScriptedReply> queue_;
  std::vector<RecordedRequest> answered_;  // guarded by mu_
  bool enforce_order_ = true;              // guarded by mu_
  bool strict_summaries_ = false;          // guarded by mu_
  std::vector<std::string> order_faults_;  // guarded by mu_
  std::vector<std::shared_ptr<ReplyGate>> gates_;  // opened on destruction
  LoopbackServer server_;  // last: its threads stop before the rest goes
};

// What the summarising request of a compaction holds ("Condense the
// conversation ABOVE ...").
inline constexpr const char* kCheckpointRequest = "Condense the conversation ABOVE";
// A well-formed checkpoint answer: every section of the checkpoint, the
// first one holding `note`.
std::string checkpoint_answer(const std::string& note);

// Retry waits that never sleep: each delay is recorded and returns at once;
// the jitter is 0 (every delay is the low end of its range) and the clock
// stands at 2023-11-14 22:13:20 UTC. Thread-safe.
class InstantRetryTiming final : public llm::RetryTiming {
 public:
  base::WallTime now() const override;
  std::uint32_t jitter_nanos() const override { return 0; }
  boost::asio::awaitable<void> sleep(llm::Millis delay) override;
  std::vector<std::int64_t> slept() const;  // milliseconds, in order

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> slept_;
};

// A credential resolver with a scripted credential and scripted refreshes.
// Set the fields before the calls that use them; not for concurrent edits.
class FakeCredentialResolver final : public llm::CredentialResolver {
 public:
  explicit FakeCredentialResolver(std::string id = "route-a",
                                  std::optional<llm::ResolvedCredential> current = std::nullopt);
  ~FakeCredentialResolver() override;

  std::optional<llm::ResolvedCredential> current;  // what resolve() yields
  std::optional<llm::AuthError> resolve_error;     // when set, resolve() fails with it
  // Answers of force_refresh(), in order (a refresh without one fails).
  std::deque<base::Result<llm::ResolvedCredential, llm::AuthError>> refreshes;
  std::vector<std::string> rejected;  // the secrets passed to force_refresh
  std::atomic<int> resolves{0};

  std::string id() const override { return id_; }
  boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
  resolve() override;
  boost::asio::awaitable<base::Result<llm::ResolvedCredential, llm::AuthError>> force_refresh(
      std::string rejected_secret) override;

 private:
  std::string id_;
};

// Overrides every built-in preset in `home` by one of the same id whose
// channels point at a closed loopback port, so that the start-up model fetch
// of their routes fails at once instead of asking a public endpoint (tests
// talk to loopback only). A test that writes its own `<id>.json` after this
// replaces the file. False when a file could not be written.
bool write_loopback_presets(const std::filesystem::path& home);

// Writes the preset `id` (named as `id` with a capital) into `home` (`api`, channel "api", key from
// <ID>_API_API_KEY: route "<id>-api") pointing at `base_url`, with model "m"
// in its model cache. False when a file could not be written.
bool write_scripted_preset(const std::filesystem::path& home, const std::string& id,
                           const std::string& base_url, WireApi api);

// Gives the model "m" of the "scripted" preset in `home` a context window
// of `window` tokens (its model cache). False when the file could not be
// written.
bool write_model_window(const std::filesystem::path& home, std::uint32_t window);

// Writes a brelm home whose "scripted" preset (`api`, chat completions
// unless another is named; channel "api", key from SCRIPTED_API_API_KEY)
// points at `base_url`, with model "m" in its model cache and the
// built-ins of write_loopback_presets(), and creates the empty
// `workspace`. False when a file could not be written.
bool write_scripted_home(const std::filesystem::path& home, const std::filesystem::path& workspace,
                         const std::string& base_url, WireApi api = WireApi::kChatCompletions);

}  // namespace brelm::testing
