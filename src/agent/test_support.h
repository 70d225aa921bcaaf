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
#include "json/writer.h"
#include "persistence/session_log.h"
#include "routes/registry.h"
#include "tests/support/scripted_provider.h"
#include "tools/approval_hub.h"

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
  for (const auto& e : log.entries()) out.push_back(describe(e));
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
    TurnIo io;
    io.events = tx;
    io.log = log;
    io.config = config;
    io.take_steered = [this] {
      std::lock_guard lock(steer_mu);
      std::vector<protocol::Message> out(steered.begin(), steered.end());
      steered.clear();
      return out;
    };
    io.steered_waiting = [this] {
      std::lock_guard lock(steer_mu);
      return !steered.empty();
    };
    protocol::op::Submit submit{std::move(messages), std::nullopt, std::nullopt};
    if (model_selection) submit.model_selection = *model_selection;
    rt.block_on(machine().run_turn(std::move(submit), std::move(io)));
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
                          std::holds_alternative<protocol::event::FirstTokenReceived>(e.value))) {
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
  std::mutex steer_mu;
  std::deque<protocol::Message> steered;

 private:
  std::optional<routes::RegistrationHandle> handle_;
  std::vector<tools::Disposer> disposers_;
  std::unique_ptr<TurnMachine> machine_;
};

}  // namespace brelm::agent::test
