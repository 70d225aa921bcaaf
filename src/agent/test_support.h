// Helpers for turn tests and benchmarks (test-only, header-only): a turn
// machine over the scripted provider, an in-memory session log, probe
// tools, and one-line summaries of records and events.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/machine.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "config/config.h"
#include "json/writer.h"
#include "persistence/session_log.h"
#include "routes/registry.h"
#include "tests/support/scripted_provider.h"
#include "prompt/instructions.h"
#include "tools/approval_hub.h"
#include "turn_runner/inbox.h"

namespace brelm::agent::test {

namespace asio = boost::asio;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::WireApi;

// What probe tools saw, shared by the probes of one test.
struct Probe {
  std::mutex mu;
  std::vector<std::string> trace;  // "start:name", "end:name", in order
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> started{0};
  // Parallel probes wait (up to 5 s) until this many probes have started,
  // so that an overlap the engine allows really happens.
  int rendezvous = 0;

  void note(std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return trace;
  }
};

// A tool that records when it starts and ends and answers "ok <name>".
class ProbeTool final : public tools::Tool {
 public:
  ProbeTool(std::string name, bool parallel, std::shared_ptr<Probe> probe)
      : name_(std::move(name)), parallel_(parallel), probe_(std::move(probe)) {}
  std::string_view name() const override { return name_; }
  tools::ToolSpec spec() const override {
    return tools::ToolSpec{name_, "probe " + name_, json::Object{{"type", "object"}}};
  }
  bool supports_parallel() const override { return parallel_; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value&, const tools::ToolContext&) override {
    probe_->note("start:" + name_);
    const int now = ++probe_->running;
    int seen = probe_->max_running.load();
    while (now > seen && !probe_->max_running.compare_exchange_weak(seen, now)) {
    }
    ++probe_->started;
    if (parallel_ && probe_->rendezvous > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && probe_->started.load() < probe_->rendezvous; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    --probe_->running;
    probe_->note("end:" + name_);
    co_return tools::ToolOutput{json::Value("ok " + name_), false};
  }

 private:
  std::string name_;
  bool parallel_;
  std::shared_ptr<Probe> probe_;
};

inline std::string uuid_text(const base::Uuid& id) { return id.to_string(); }

// One line per record: the kind, turn/step where it has them, and the
// details a test tells records apart by.
inline std::string describe(const persistence::LogEntry& e) {
  namespace sl = session_log;
  std::string out(sl::entry_tag(e.kind));
  auto ts = [](uint64_t t, uint64_t s) { return " " + std::to_string(t) + "/" + std::to_string(s); };
  if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
    static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
    out += ts(m->turn, m->step);
    out += std::string(" ") + kRoles[static_cast<int>(m->message.role)];
    if (m->message.source) {
      static constexpr const char* kKinds[] = {
          "agent-instructions", "runtime-context", "time-context", "skill", "skill-catalog",
          "repeat-tool-reminder", "tool-markup-leak", "goal", "job-notice", "subagent-settled",
          "agent-message", "plan-mode", "turn-interrupted"};
      out += std::string(":") + kKinds[m->message.source->value.index()];
    }
  } else if (const auto* t = std::get_if<sl::TurnStart>(&e.kind)) {
    out += " " + std::to_string(t->turn);
  } else if (const auto* t = std::get_if<sl::TurnEnd>(&e.kind)) {
    out += " " + std::to_string(t->turn) + " " + t->reason;
  } else if (const auto* s = std::get_if<sl::StepStart>(&e.kind)) {
    out += ts(s->turn, s->step);
  } else if (const auto* s = std::get_if<sl::StepEnd>(&e.kind)) {
    out += ts(s->turn, s->step);
    out += s->turn_completing ? (*s->turn_completing ? " completing" : " continuing") : " -";
    out += " " + s->finish_reason.value_or("-");
  } else if (const auto* f = std::get_if<sl::FirstToken>(&e.kind)) {
    out += ts(f->turn, f->step);
  } else if (const auto* f = std::get_if<sl::StreamEnd>(&e.kind)) {
    out += ts(f->turn, f->step);
  } else if (const auto* u = std::get_if<sl::Usage>(&e.kind)) {
    out += ts(u->turn, u->step);
  } else if (const auto* c = std::get_if<sl::ToolCall>(&e.kind)) {
    out += ts(c->turn, c->step) + " " + c->call_id + " " + c->name;
  } else if (const auto* r = std::get_if<sl::ToolResult>(&e.kind)) {
    out += ts(r->turn, r->step) + " " + r->call_id + (r->result.is_error ? " error" : " ok");
  } else if (const auto* s = std::get_if<sl::StepError>(&e.kind)) {
    out += ts(s->turn, s->step) + " " + s->code;
    if (s->kind) out += " " + *s->kind;
    if (s->http_status) out += " " + std::to_string(*s->http_status);
  }
  return out;
}

inline std::vector<std::string> describe_all(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    // Titles are written by a task of their own, at any point of a turn.
    if (std::holds_alternative<session_log::SessionRename>(e.kind)) continue;
    out.push_back(describe(e));
  }
  return out;
}

// One line per event, with turn/step where it has them.
inline std::string describe(const protocol::event::Event& e) {
  namespace ev = protocol::event;
  std::string out(ev::event_name(e));
  auto ts = [](uint64_t t, uint64_t s) { return " " + std::to_string(t) + "/" + std::to_string(s); };
  if (const auto* s = std::get_if<ev::StepStarted>(&e.value)) out += ts(s->turn, s->step);
  if (const auto* s = std::get_if<ev::StepEnded>(&e.value)) out += ts(s->turn, s->step);
  if (const auto* t = std::get_if<ev::TurnStarted>(&e.value)) out += " " + std::to_string(t->turn);
  if (const auto* t = std::get_if<ev::TurnEnded>(&e.value)) {
    out += " " + std::to_string(t->turn) + " " + std::string(t->reason.text());
    if (!t->reason.error.empty()) out += " " + t->reason.error;
  }
  if (const auto* f = std::get_if<ev::StepFailed>(&e.value)) out += " " + f->code;
  if (const auto* c = std::get_if<ev::ToolCallRequested>(&e.value)) out += ts(c->turn, c->step) + " " + c->call.id;
  if (const auto* r = std::get_if<ev::ToolResultReceived>(&e.value)) out += ts(r->turn, r->step) + " " + r->call_id;
  if (const auto* n = std::get_if<ev::CodeModeNotice>(&e.value)) out += " " + n->message;
  return out;
}

// A log that refuses chosen appends and forwards everything else to an
// in-memory log.
class RefusingLog final : public persistence::SessionLogStore {
 public:
  using Refuse = std::function<bool(const protocol::Message&)>;
  RefusingLog(std::shared_ptr<persistence::SessionLog> inner, Refuse refuse)
      : inner_(std::move(inner)), refuse_(std::move(refuse)) {}

  base::Uuid session_id() const override { return inner_->session_id(); }
  asio::awaitable<persistence::LogResult<uint64_t>> append(persistence::LogEntryType kind) override {
    if (const auto* m = std::get_if<session_log::Message>(&kind); m && refuse_(m->message)) {
      co_return base::Fail(refusal());
    }
    co_return co_await inner_->append(std::move(kind));
  }
  persistence::LogResult<uint64_t> append_best_effort(persistence::LogEntryType kind) override {
    return inner_->append_best_effort(std::move(kind));
  }
  asio::awaitable<persistence::LogResult<uint64_t>> start_turn() override { return inner_->start_turn(); }
  asio::awaitable<persistence::LogResult<uint64_t>> start_step() override { return inner_->start_step(); }
  asio::awaitable<persistence::LogResult<uint64_t>> append_message(protocol::Message m) override {
    if (refuse_(m)) co_return base::Fail(refusal());
    co_return co_await inner_->append_message(std::move(m));
  }
  asio::awaitable<persistence::LogResult<uint64_t>> end_turn(std::string reason) override {
    return inner_->end_turn(std::move(reason));
  }
  asio::awaitable<persistence::LogResult<uint64_t>> end_step() override { return inner_->end_step(); }
  asio::awaitable<persistence::LogResult<uint64_t>> end_step_completing(
      bool completing, std::optional<std::string> finish) override {
    return inner_->end_step_completing(completing, std::move(finish));
  }
  uint64_t current_turn() const override { return inner_->current_turn(); }
  uint64_t current_step() const override { return inner_->current_step(); }
  std::optional<uint64_t> seed_boundary_seq() const override { return inner_->seed_boundary_seq(); }
  std::vector<persistence::LogEntry> entries() const override { return inner_->entries(); }
  void read_entries(const std::function<void(const std::vector<persistence::LogEntry>&)>& visit)
      const override {
    inner_->read_entries(visit);
  }
  size_t len() const override { return inner_->len(); }
  bool is_empty() const override { return inner_->is_empty(); }
  persistence::EntryPage entries_paginated(std::optional<uint64_t> cursor,
                                           persistence::PageDirection d, uint32_t limit) const override {
    return inner_->entries_paginated(cursor, d, limit);
  }
  asio::awaitable<persistence::LogResult<std::shared_ptr<persistence::SessionLogStore>>> fork(
      std::optional<uint64_t> up_to) override {
    return inner_->fork(up_to);
  }
  std::optional<std::string> title() const override { return inner_->title(); }
  std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
  effective_security() const override {
    return inner_->effective_security();
  }
  std::optional<bool> effective_plan_mode() const override { return inner_->effective_plan_mode(); }
  std::vector<std::string> read_grants() const override { return inner_->read_grants(); }
  std::optional<config::ToolMode> effective_tool_mode() const override {
    return inner_->effective_tool_mode();
  }
  int64_t created_at() const override { return inner_->created_at(); }
  void rebase_file_refs(const persistence::FileRefMap& map) override { inner_->rebase_file_refs(map); }
  asio::awaitable<persistence::LogResult<std::pair<uint64_t, uint64_t>>> prune_tool_results(
      std::vector<session_log::PruneRecord> prunes) override {
    return inner_->prune_tool_results(std::move(prunes));
  }

 private:
  static persistence::LogError refusal() {
    persistence::LogError e;
    e.message = "disk full";
    return e;
  }
  std::shared_ptr<persistence::SessionLog> inner_;
  Refuse refuse_;
};

// A turn machine over one scripted provider route ("route-a", model "m")
// and an in-memory session log.
class TurnHarness {
 public:
  explicit TurnHarness(WireApi api = WireApi::kChatCompletions, uint32_t context_window = 0)
      : provider(api), registry(routes::LlmRegistry::create()),
        log(persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4())) {
    config::ModelInfo m;
    m.id = "m";
    m.name = "m";
    m.context_window = context_window;
    auto adapter = provider.make_adapter(rt.executor(), provider.adapter_config("route-a", {m}));
    auto handle = registry->register_adapter(adapter, false);
    if (handle) handle_.emplace(std::move(handle.value()));
    config.agent_loop.max_steps_per_turn = 0;
    // Title requests run beside the turns; they get answers of their own
    // so that they never take a turn's scripted reply.
    for (int i = 0; i < 4; ++i) {
      provider.when([](const testing::RecordedRequest& r) { return is_title_request(r.body); },
                    ScriptedReply().text("Scripted title"));
    }
  }

  static bool is_title_request(std::string_view body) {
    return body.find("Create a concise title") != std::string_view::npos;
  }
  // The bodies of the turns' own requests, in order.
  std::vector<std::string> step_bodies() const {
    std::vector<std::string> out;
    for (std::string& b : provider.bodies()) {
      if (!is_title_request(b)) out.push_back(std::move(b));
    }
    return out;
  }

  ~TurnHarness() { machine_.reset(); }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  void add_probe(std::string name, bool parallel) {
    disposers_.push_back(tools.register_tool(std::make_shared<ProbeTool>(std::move(name), parallel, probe)));
  }

  TurnMachine& machine() {
    if (!machine_) {
      TurnMachine::Parts parts;
      parts.llm_registry = registry;
      parts.tools = tools;
      parts.services = services;
      parts.compaction = compaction;
      parts.default_model = protocol::ModelSelection{"route-a", "m", std::nullopt};
      parts.blocking = &rt.blocking();
      parts.executor = rt.executor();
      parts.instruction_fs = std::make_shared<prompt::LocalInstructionFs>(rt.blocking());
      machine_ = std::make_unique<TurnMachine>(std::move(parts));
    }
    return *machine_;
  }

  // Runs one turn of `text` (a human message) and returns its events.
  std::vector<protocol::event::Event> run(std::string text) {
    std::vector<protocol::Message> messages;
    messages.push_back(protocol::Message::create(protocol::Role::kUser,
                                                 {protocol::message::ContentBlock::text(std::move(text))}));
    return run_messages(std::move(messages));
  }

  std::vector<protocol::event::Event> run_messages(std::vector<protocol::Message> messages) {
    auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
    protocol::op::Submit submit{std::move(messages), std::nullopt, std::nullopt};
    if (model_selection) submit.model_selection = *model_selection;
    turn_runner::TurnRunner& runner = machine();
    turn_runner::SessionLogHandle handle = log_override ? log_override : log;
    rt.block_on(runner.run_turn(std::move(submit), tx, handle, config, inbox));
    std::vector<protocol::event::Event> events;
    while (auto e = rx.try_recv()) events.push_back(std::move(e.value()));
    return events;
  }

  static std::vector<std::string> describe_events(const std::vector<protocol::event::Event>& events,
                                                  bool skip_deltas = true) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (skip_deltas && (std::holds_alternative<protocol::event::TextDelta>(e.value) ||
                          std::holds_alternative<protocol::event::ReasoningDelta>(e.value) ||
                          std::holds_alternative<protocol::event::UsageReported>(e.value) ||
                          std::holds_alternative<protocol::event::FirstTokenReceived>(e.value) ||
                          std::holds_alternative<protocol::event::TitleChanged>(e.value))) {
        continue;
      }
      out.push_back(describe(e));
    }
    return out;
  }

  // Records of the current turn only (from its turn_start on).
  std::vector<std::string> records() const { return describe_all(*log); }

  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2}};
  ScriptedProvider provider;
  std::shared_ptr<routes::LlmRegistry> registry;
  tools::ToolRegistry tools;
  ToolServices services;
  std::shared_ptr<prompt::CompactionEngine> compaction;
  std::shared_ptr<persistence::SessionLog> log;
  config::Config config;
  std::optional<protocol::ModelSelection> model_selection;
  turn_runner::Inbox inbox;
  // When set, turns write here (the records still end in `log`).
  std::shared_ptr<persistence::SessionLogStore> log_override;

 private:
  std::optional<routes::RegistrationHandle> handle_;
  std::vector<tools::Disposer> disposers_;
  std::unique_ptr<TurnMachine> machine_;
};

}  // namespace brelm::agent::test
