/*
 * Runs real turns against a scripted provider and turns what they leave behind into short text
 * lines that tests can compare. TurnHarness owns the runtime, the provider, the registry and the
 * log, builds the machine on first use, and blocks until a turn is over. Probe tools record their
 * order and overlap in one shared Probe. RefusingLog wraps another log and fails chosen writes,
 * and the approval and streaming helpers serve tests that need no harness.
 */
#include "agent/test_support.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/test_calls.h"
#include "async/channel.h"
#include "async/test_support.h"
#include "prompt/instructions.h"
#include "routes/registry.h"
#include "routes/stream_call.h"
#include "tools/approval_hub.h"

namespace brelm::agent::test {

void Probe::note(std::string s) {
  std::lock_guard lock(mu);
  trace.push_back(std::move(s));
}

// Returns a copy taken under the lock, so a test can inspect it while probes still add to the
// trace.
std::vector<std::string> Probe::snapshot() {
  std::lock_guard lock(mu);
  return trace;
}

ProbeTool::ProbeTool(std::string name, bool parallel, std::shared_ptr<Probe> probe)
    : name_(std::move(name)), parallel_(parallel), probe_(std::move(probe)) {}

// The view points into name_, so it is valid only as long as the tool lives.
std::string_view ProbeTool::name() const { return name_; }

tools::ToolSpec ProbeTool::spec() const {
  return tools::ToolSpec{name_, "probe " + name_, json::Object{{"type", "object"}}};
}

bool ProbeTool::supports_parallel() const { return parallel_; }
bool ProbeTool::is_long_running() const { return false; }

// Counts itself in, raises the recorded maximum, waits for its partners if it is a parallel probe,
// then counts itself out. The trace gets its start entry before the first count and its end entry
// after the last, so entries of overlapping calls interleave.
asio::awaitable<tools::ToolResult> ProbeTool::handle(const json::Value&,
                                                     const tools::ToolContext&) {
  probe_->note("start:" + name_);
  const int now = ++probe_->running;
  int seen = probe_->max_running.load();
  // Raises max_running without a lock. A failed exchange reloads `seen`, and the loop ends once
  // the stored maximum is at least `now`. With a stored 1, a probe holding 2 may lose to one that
  // stores 3; it then sees 3, and 2 > 3 ends its loop without lowering the maximum.
  while (now > seen && !probe_->max_running.compare_exchange_weak(seen, now)) {
  }
  ++probe_->started;
  // Serial probes skip the wait, since a partner that may not start before they end would cost
  // them the full time.
  if (parallel_ && probe_->rendezvous > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // 500 waits of 10 ms give the 5 s bound. `started` is not lowered when a probe ends, so one
    // that has already finished still counts: with rendezvous = 2 the second start releases both.
    // Running out of time is no error here; the test sees it as a low max_running.
    for (int i = 0; i < 500 && probe_->started.load() < probe_->rendezvous; ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  --probe_->running;
  probe_->note("end:" + name_);
  co_return tools::ToolOutput{json::Value("ok " + name_), false};
}

// ---- test_calls.h ----------------------------------------------------------------------

namespace {

// `asked` and `mu` are borrowed, so they must outlive this task; the receiver and the hub are held
// by the coroutine itself.
boost::asio::awaitable<void> allow_all(async::Receiver<tools::PendingApproval> rx, tools::ApprovalHub hub,
                                std::vector<std::string>* asked, std::mutex* mu) {
  for (;;) {
    std::optional<tools::PendingApproval> p = co_await rx.recv();
    if (!p) co_return;
    {
      // The block ends the lock before the hub is called. The name is noted before the decision,
      // so a test that sees an approved call go on finds its tool in the list.
      std::lock_guard lock(*mu);
      asked->push_back(p->tool_name);
    }
    std::string id = p->approval_id;
    // Registration comes first: it gives the hub the responder under this id, which the decision
    // on the next line refers to.
    hub.register_pending(id, p->session_id, std::move(p->responder));
    (void)hub.decide(id, tools::ApprovalResponse::allow());
  }
}

}  // namespace

async::JoinHandle<void> allow_every_approval(const boost::asio::any_io_executor& ex,
                                             async::Receiver<tools::PendingApproval> notices,
                                             tools::ApprovalHub hub, std::vector<std::string>* asked,
                                             std::mutex* mu) {
  return async::spawn(ex, allow_all(std::move(notices), std::move(hub), asked, mu));
}

bool stream_user_text(async::Runtime& rt, routes::LlmRegistry& registry, std::string route,
                      std::string model, std::string text) {
  llm::LlmRequest step;
  step.route = std::move(route);
  step.model = std::move(model);
  step.messages.push_back(protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))}));
  llm::ChunkSink ignore = [](llm::StreamChunk) {};
  // `step` and `ignore` are locals, which works because block_on returns only after the call is
  // done.
  return async::testing::block_on(rt, routes::llm_stream_call(registry, step, ignore)).ok();
}

// ---- test_support.h --------------------------------------------------------------------

std::string uuid_text(const base::Uuid& id) { return id.to_string(); }

// Builds one line per record: the tag, then turn/step, then the few fields tests compare. A step
// end in turn 1, step 2 that completes the turn with finish reason "stop" gives its tag followed
// by " 1/2 completing stop". A record type without a branch here yields its tag alone.
std::string describe(const persistence::LogEntry& e) {
  namespace sl = session_log;
  std::string out(sl::entry_tag(e.kind));
  auto ts = [](uint64_t t, uint64_t s) { return " " + std::to_string(t) + "/" + std::to_string(s); };
  if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
    // Indexed by the numeric value of the role, so the order must match the enum.
    static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
    out += ts(m->turn, m->step);
    out += std::string(" ") + kRoles[static_cast<int>(m->message.role)];
    if (m->message.source) {
      // Indexed by the position of the held alternative in the source variant. The 13 names must
      // keep the variant's order, and a new alternative needs its name at the same position, or
      // the lookup gives a wrong name or reads past the end.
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
    // Three outcomes are kept apart: true, false, and not recorded, which prints as "-". With
    // neither value nor finish reason the line ends in " - -".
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
    // Both parts are optional and carry no label: an error with status 500 but no kind reads as
    // the code followed directly by 500.
    if (s->kind) out += " " + *s->kind;
    if (s->http_status) out += " " + std::to_string(*s->http_status);
  }
  return out;
}

std::vector<std::string> describe_all(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    // Titles are written by a task of their own, at any point of a turn.
    if (std::holds_alternative<session_log::SessionRename>(e.kind)) continue;
    out.push_back(describe(e));
  }
  return out;
}

// An event holds one alternative at a time, so at most one of these separate tests adds to the
// name. Events without a test here are described by their name alone.
std::string describe(const protocol::event::Event& e) {
  namespace ev = protocol::event;
  std::string out(ev::event_name(e));
  auto ts = [](uint64_t t, uint64_t s) { return " " + std::to_string(t) + "/" + std::to_string(s); };
  if (const auto* s = std::get_if<ev::StepStarted>(&e.value)) out += ts(s->turn, s->step);
  if (const auto* s = std::get_if<ev::StepEnded>(&e.value)) out += ts(s->turn, s->step);
  if (const auto* t = std::get_if<ev::TurnStarted>(&e.value)) out += " " + std::to_string(t->turn);
  if (const auto* t = std::get_if<ev::TurnEnded>(&e.value)) {
    out += " " + std::to_string(t->turn) + " " + std::string(t->reason.text());
    // The error text is added only when there is one, so a turn that ended without an error leaves
    // no trailing space.
    if (!t->reason.error.empty()) out += " " + t->reason.error;
  }
  if (const auto* f = std::get_if<ev::StepFailed>(&e.value)) out += " " + f->code;
  if (const auto* c = std::get_if<ev::ToolCallRequested>(&e.value)) out += ts(c->turn, c->step) + " " + c->call.id;
  if (const auto* r = std::get_if<ev::ToolResultReceived>(&e.value)) out += ts(r->turn, r->step) + " " + r->call_id;
  if (const auto* n = std::get_if<ev::CodeModeNotice>(&e.value)) out += " " + n->message;
  return out;
}

// ---- RefusingLog ----------------------------------------------------------------------

namespace {

persistence::LogError refusal() {
  persistence::LogError e;
  e.message = "disk full";
  return e;
}

}  // namespace

// Either predicate may be empty, which refuses nothing on its account. `inner` must not be null,
// as every forwarded call goes through it.
RefusingLog::RefusingLog(std::shared_ptr<persistence::SessionLogStore> inner, Refuse refuse,
                         RefuseRecord refuse_record)
    : inner_(std::move(inner)), refuse_(std::move(refuse)), refuse_record_(std::move(refuse_record)) {}

RefusingLog::~RefusingLog() = default;

base::Uuid RefusingLog::session_id() const { return inner_->session_id(); }

// A message is put to refuse_ first, then every record, messages included, to refuse_record_. A
// refusal returns before the inner log is called, so the refused record leaves no trace there.
asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::append(
    persistence::LogEntryType kind) {
  const auto* m = std::get_if<session_log::Message>(&kind);
  if (m && refuse_ && refuse_(m->message)) {
    co_return base::Fail(refusal());
  }
  if (refuse_record_ && refuse_record_(kind)) co_return base::Fail(refusal());
  // The move comes last because `m` points into `kind` and both predicates read it.
  co_return co_await inner_->append(std::move(kind));
}

// Not subject to the predicates: best-effort records go through even when append() would refuse
// them.
persistence::LogResult<uint64_t> RefusingLog::append_best_effort(persistence::LogEntryType kind) {
  return inner_->append_best_effort(std::move(kind));
}

asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::start_turn() {
  // Hands back the inner log's awaitable instead of awaiting it in a coroutine of its own; the
  // other step and turn calls do the same. They bypass both predicates.
  return inner_->start_turn();
}

asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::start_step() {
  return inner_->start_step();
}

// Asks refuse_ only. A test that refuses through refuse_record_ affects append() but not messages
// written by this call.
asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::append_message(protocol::Message m) {
  if (refuse_ && refuse_(m)) co_return base::Fail(refusal());
  co_return co_await inner_->append_message(std::move(m));
}

asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::end_turn(std::string reason) {
  return inner_->end_turn(std::move(reason));
}

asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::end_step() {
  return inner_->end_step();
}

asio::awaitable<persistence::LogResult<uint64_t>> RefusingLog::end_step_completing(
    bool completing, std::optional<std::string> finish) {
  return inner_->end_step_completing(completing, std::move(finish));
}

uint64_t RefusingLog::current_turn() const { return inner_->current_turn(); }
uint64_t RefusingLog::current_step() const { return inner_->current_step(); }

std::optional<uint64_t> RefusingLog::seed_boundary_seq() const {
  return inner_->seed_boundary_seq();
}

std::vector<persistence::LogEntry> RefusingLog::entries() const { return inner_->entries(); }

void RefusingLog::read_entries(
    const std::function<void(const std::vector<persistence::LogEntry>&)>& visit) const {
  inner_->read_entries(visit);
}

size_t RefusingLog::len() const { return inner_->len(); }
bool RefusingLog::is_empty() const { return inner_->is_empty(); }

persistence::EntryPage RefusingLog::entries_paginated(std::optional<uint64_t> cursor,
                                                      persistence::PageDirection d,
                                                      uint32_t limit) const {
  return inner_->entries_paginated(cursor, d, limit);
}

asio::awaitable<persistence::LogResult<std::shared_ptr<persistence::SessionLogStore>>>
RefusingLog::fork(std::optional<uint64_t> up_to) {
  // The fork comes from the inner log and is not wrapped again, so writes to it are not refused.
  return inner_->fork(up_to);
}

std::optional<std::string> RefusingLog::title() const { return inner_->title(); }

std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
RefusingLog::effective_security() const {
  return inner_->effective_security();
}

std::optional<bool> RefusingLog::effective_plan_mode() const {
  return inner_->effective_plan_mode();
}

std::vector<std::string> RefusingLog::read_grants() const { return inner_->read_grants(); }

std::optional<config::ToolMode> RefusingLog::effective_tool_mode() const {
  return inner_->effective_tool_mode();
}

int64_t RefusingLog::created_at() const { return inner_->created_at(); }

void RefusingLog::rebase_file_refs(const persistence::FileRefMap& map) {
  inner_->rebase_file_refs(map);
}

asio::awaitable<persistence::LogResult<std::pair<uint64_t, uint64_t>>>
RefusingLog::prune_tool_results(std::vector<session_log::PruneRecord> prunes) {
  return inner_->prune_tool_results(std::move(prunes));
}

// ---- TurnHarness ----------------------------------------------------------------------

TurnHarness::TurnHarness(WireApi api, uint32_t context_window)
    : probe(std::make_shared<Probe>()),
      rt(async::RuntimeOptions{.worker_threads = 2}),
      provider(api),
      registry(routes::LlmRegistry::create()),
      log(persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4())) {
  config::ModelInfo m;
  m.id = "m";
  m.name = "m";
  m.context_window = context_window;
  // A model whose answers pass the tool-call markup healer.
  config::ModelInfo healed = m;
  healed.id = healed.name = "deepseek-m";
  // Both models are offered on the one route "route-a"; a test picks between them by model name.
  auto adapter =
      provider.make_adapter(rt.executor(), provider.adapter_config("route-a", {m, healed}));
  auto handle = registry->register_adapter(adapter, false);
  // The handle is kept in the harness and not dropped at the end of the constructor. If
  // registration failed, handle_ stays empty and no error is raised here.
  if (handle) handle_.emplace(std::move(handle.value()));
  config.agent_loop.max_steps_per_turn = 0;
  // Title requests run beside the turns; they get answers of their own
  // so that they never take a turn's scripted reply.
  for (int i = 0; i < 4; ++i) {
    provider.when([](const testing::RecordedRequest& r) { return is_title_request(r.body); },
                  ScriptedReply().text("Scripted title"));
  }
}

// The machine is destroyed before any member, whatever their declaration order: it holds a pointer
// to the runtime's blocking pool and uses its executor, so the runtime has to outlive it.
TurnHarness::~TurnHarness() { machine_.reset(); }

bool TurnHarness::is_title_request(std::string_view body) {
  // Title requests are known only by this phrase in their body. If the prompt that asks for titles
  // is reworded, the scripted title answers no longer match and step_bodies() starts to include
  // title requests.
  return body.find("Create a concise title") != std::string_view::npos;
}

std::vector<std::string> TurnHarness::step_bodies() const {
  std::vector<std::string> out;
  for (std::string& b : provider.bodies()) {
    if (!is_title_request(b)) out.push_back(std::move(b));
  }
  return out;
}

// Every probe gets the harness's one Probe, so running and max_running measure overlap across all
// the tools added.
void TurnHarness::add_probe(std::string name, bool parallel) {
  disposers_.push_back(
      tools.register_tool(std::make_shared<ProbeTool>(std::move(name), parallel, probe)));
}

TurnMachine& TurnHarness::machine() {
  // Built on the first call, so a test can still set services, compaction or default_model after
  // creating the harness. Assigning those members later does not reach the machine, which has its
  // own copies; config, inbox, model_selection and log_override are read anew for each run.
  if (!machine_) {
    TurnMachine::Parts parts;
    parts.llm_registry = registry;
    parts.tools = tools;
    parts.services = services;
    parts.compaction = compaction;
    parts.default_model = default_model;
    parts.blocking = &rt.blocking();
    parts.executor = rt.executor();
    parts.instruction_fs = std::make_shared<prompt::LocalInstructionFs>(rt.blocking());
    machine_ = std::make_unique<TurnMachine>(std::move(parts));
  }
  return *machine_;
}

std::vector<protocol::event::Event> TurnHarness::run(std::string text) {
  std::vector<protocol::Message> messages;
  messages.push_back(protocol::Message::create(
      protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))}));
  return run_messages(std::move(messages));
}

std::vector<protocol::event::Event> TurnHarness::run_messages(
    std::vector<protocol::Message> messages) {
  // Unbounded, so the turn can send all its events while nobody reads; they are collected once it
  // is over.
  auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
  protocol::op::Submit submit{std::move(messages), std::nullopt, std::nullopt};
  if (model_selection) submit.model_selection = *model_selection;
  turn_runner::TurnRunner& runner = machine();
  // With an override the turn writes there, while records() still reads `log`. A RefusingLog
  // around `log` therefore lets a test see which records got through.
  turn_runner::SessionLogHandle handle = log_override ? log_override : log;
  async::testing::block_on(rt, runner.run_turn(std::move(submit), tx, handle, config, inbox));
  // `tx` is still open, so waiting for the end of the channel would not finish. The loop below
  // takes what is queued and stops at the first empty read; an event that a title task sends later
  // is not in the result.
  std::vector<protocol::event::Event> events;
  while (auto e = rx.try_recv()) events.push_back(std::move(e.value()));
  return events;
}

std::vector<std::string> TurnHarness::describe_events(
    const std::vector<protocol::event::Event>& events, bool skip_deltas) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // Drops events whose number or place can vary with how the answer is streamed or when the
    // title task runs, so the rest can be compared as a fixed list.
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

std::vector<std::string> TurnHarness::records() const { return describe_all(*log); }

}  // namespace brelm::agent::test
