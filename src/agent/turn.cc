// The body of one turn: its start, the step loop (model call, answer,
// tool calls) and its endings. See machine.h for the contract.
//
// Step numbers: the turn keeps its own step number for its events and the
// records it numbers itself; the log numbers the records it brackets
// (step_start, step_end, messages). The two agree in every step: a step
// repeated after a context-overflow recovery takes the log's next number,
// so no record of one attempt carries a number of another.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "agent/advisories.h"
#include "agent/cell_log.h"
#include "agent/endings.h"
#include "agent/log_sinks.h"
#include "agent/log_visitors.h"
#include "agent/titles.h"
#include "agent/turn_prompt.h"
#include "agent/machine.h"
#include "agent/tool_calls.h"
#include "base/uuid.h"
#include "code_mode/exec_tool.h"
#include "code_protocol/runtime.h"
#include "config/config.h"
#include "derive/messages.h"
#include "llm/wire_cache.h"
#include "json/writer.h"
#include "llm/request.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "prompt/compaction.h"
#include "prompt/estimates.h"
#include "routes/default_model.h"
#include "routes/stream_call.h"
#include "security/security.h"
#include "security/tool_path.h"
#include "tools/approval.h"
#include "tools/fs_backend.h"
#include "tools/hooks.h"
#include "tools/pipeline.h"
#include "tools/plan_mode_security.h"
#include "tools/project_layer.h"
#include "tools/read_ledger.h"
#include "tools/security_wiring.h"
#include "turn_runner/inbox.h"

namespace brelm::agent {

namespace asio = boost::asio;
namespace ev = protocol::event;
namespace sl = session_log;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
using protocol::message::ToolCall;

namespace {

constexpr std::string_view kTarget = "agent_loop";

// Adds in 64 bits and clamps to the 32-bit maximum, so that a huge count stays huge: 4294967295 +
// 1 gives 4294967295, where a plain 32-bit sum would wrap to 0 and make a full prompt look empty.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(s);
}

// What the user can do about a failed model call of `route`, by its
// failure class; empty where the error says enough.
std::string failure_remedy(const routes::LlmRegistry& registry, const std::string& route,
                           const std::optional<std::string>& failure) {
  // An absent failure class compares unequal to both texts here and falls through to the empty
  // remedy.
  if (failure == "auth") {
    std::optional<std::string> key;
    // The key's name comes from the configurable providers. A route that isn't among them, or one
    // that has no key reference, leaves `key` empty and gets the sign-in advice instead of the
    // advice to set a key.
    for (const routes::ConfigurableProvider& p : registry.list_configurable_providers()) {
      if (p.id == route) key = p.key_ref;
    }
    if (!key) return " -- route " + route + " refused its credential: sign in again";
    return " -- route " + route + " refused its API key: set " + *key +
           " to a valid key, or store one with `brelm setup`";
  }
  if (failure == "context_overflow") {
    return " -- the conversation does not fit the model: shorten the prompt, compact the session "
           "or start a new one";
  }
  return {};
}

// The client-facing form of an answer's blocks, for the assistant-message
// event.
std::vector<protocol::content::ContentBlock> client_blocks(const std::vector<ContentBlock>& blocks) {
  namespace pc = protocol::content;
  std::vector<pc::ContentBlock> out;
  // Blocks keep their order. A block of a kind that no branch handles is left out of the event,
  // though it stays in the logged message.
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<protocol::message::TextData>(&b.value)) {
      out.push_back(pc::ContentBlock{pc::Text{t->text, t->citations}});
    } else if (const auto* r = std::get_if<protocol::message::ReasoningData>(&b.value)) {
      // Encrypted thinking has nothing to show.
      if (r->redacted && r->text.empty()) continue;
      out.push_back(pc::ContentBlock{pc::Reasoning{r->text}});
    } else if (const auto* c = std::get_if<ToolCall>(&b.value)) {
      out.push_back(pc::ContentBlock{pc::ToolCall{c->id, c->name, json::to_string(c->arguments)}});
    } else if (const auto* s = std::get_if<protocol::message::ServerToolCall>(&b.value)) {
      out.push_back(
          pc::ContentBlock{pc::ServerToolCall{s->id, s->name, json::to_string(s->input)}});
    } else if (const auto* s = std::get_if<protocol::message::ServerToolResult>(&b.value)) {
      pc::ServerToolResult r{s->tool_use_id, s->tool, {}, std::nullopt, s->error};
      // The content decides the shape: search hits become a list of sources, a fetched page is
      // kept whole, and other content, such as that of an error, leaves both empty so that only
      // the error field tells the client what happened.
      if (const auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(&s->content.value)) {
        for (const auto& h : *hits) r.sources.push_back(protocol::content::WebSearchSource{h.url, h.title, h.page_age, h.content});
      } else if (const auto* page = std::get_if<protocol::WebFetchResult>(&s->content.value)) {
        r.fetched = *page;
      }
      out.push_back(pc::ContentBlock{std::move(r)});
    }
  }
  return out;
}

// What one model call collected.
struct StepAnswer {
  // `on_chunk` fills these fields while the stream runs and `step` reads them once it has ended. A
  // restarted stream replaces the whole struct, so a new field has to be considered in `on_retry`
  // as well.
  std::string text;
  std::string reasoning;
  std::string signature;
  std::optional<std::string> reasoning_id;
  std::optional<std::string> reasoning_encrypted;
  std::vector<std::string> redacted;  // blocks of encrypted thinking, in order
  std::vector<protocol::TextCitation> citations;
  std::vector<ToolCall> tool_calls;
  // Beside each call: its arguments as sent, when they were not JSON.
  std::vector<std::optional<llm::StreamChunk::InvalidArguments>> invalid_arguments;
  std::vector<ContentBlock> other_blocks;
  std::optional<llm::StreamChunk::Usage> usage;
  std::optional<llm::FinishReason> finish;
  bool first_token_seen = false;
  int64_t first_token_at = 0;
  // Start times of provider-side tool calls still waiting for their result, by call id. An entry
  // leaves the map when its result arrives and its waiting time is added to `stall_ms`.
  std::map<std::string, int64_t> server_starts;
  uint64_t stall_ms = 0;
  std::optional<llm::StreamChunk::HealingNotice> leak;
  // The retry callback is a plain function and can't await a log append, so the signals are
  // collected here and `step` logs them in order after the stream.
  std::vector<llm::LlmRetrySignal> retries;
  int64_t stream_end_at = 0;
};

// The reasoning of an answer with its signature and opaque payloads.
ContentBlock reasoning_block(const StepAnswer& a) {
  std::optional<std::string> signature;
  // An empty signature becomes an absent one, so the history doesn't claim a signature the
  // provider never sent.
  if (!a.signature.empty()) signature = a.signature;
  return ContentBlock{
      protocol::message::ReasoningData{a.reasoning, signature, a.reasoning_id, a.reasoning_encrypted}};
}

// The answer's thinking: its reasoning block, then each block the provider
// encrypted, all sent back with the history as they came.
void push_reasoning_blocks(const StepAnswer& a, std::vector<ContentBlock>& blocks) {
  if (!a.reasoning.empty()) blocks.push_back(reasoning_block(a));
  for (const std::string& data : a.redacted) {
    protocol::message::ReasoningData r;
    r.redacted = data;
    blocks.push_back(ContentBlock{std::move(r)});
  }
}

// Providers pair results with calls by id and refuse a conversation whose
// reply repeats one: an empty or repeated id gets a fresh one here, before
// the reply is logged, so that every result finds its call.
void give_fresh_ids(std::vector<ToolCall>& calls, uint64_t turn, uint64_t step) {
  std::set<std::string> seen;
  // The first holder of an id keeps it. With the ids "x", "" and "x", the first call stays "x"
  // while the second and third get fresh ones; calls are changed in place, so their order and
  // number stay as they were.
  for (ToolCall& c : calls) {
    if (!c.id.empty() && seen.insert(c.id).second) continue;
    std::string fresh;
    // A fresh id is entered in `seen` as well, so it can't equal an earlier id of this reply, and
    // a later call that happens to carry the same text is renamed in its turn.
    do {
      fresh = "call_" + base::Uuid::new_v4().to_simple_string();
    } while (!seen.insert(fresh).second);
    BRELM_WARN(kTarget, "tool call id empty or repeated in one reply \u2014 gave the call a fresh id",
               {{"turn", turn}, {"step", step}, {"tool", c.name}, {"id", c.id}, {"fresh_id", fresh}});
    c.id = std::move(fresh);
  }
}

// What the model is told of a call whose arguments were not JSON; the call
// is not run.
protocol::ToolResultData invalid_arguments_result(const ToolCall& call,
                                                  const llm::StreamChunk::InvalidArguments& bad) {
  return protocol::ToolResultData{
      call.id, json::Value(),
      "INVALID_ARGUMENTS: the arguments of this call are not valid JSON (" + bad.error +
          ") \u2014 the call was not run; send it again with its arguments as one complete JSON "
          "value",
      true};
}

// Whether an exception is the abort of the turn's task.
bool is_abort(const boost::system::system_error& e) {
  // Only this error code counts as the turn being stopped; callers rethrow every other system
  // error at once instead of treating it as an interruption.
  return e.code() == asio::error::operation_aborted;
}

// Goes on unwinding an aborted turn: with the abort that was caught, or a
// fresh one when the aborted operation returned instead of throwing.
[[noreturn]] void rethrow_abort(const std::exception_ptr& caught) {
  if (caught) std::rethrow_exception(caught);
  throw boost::system::system_error(asio::error::operation_aborted);
}

protocol::TokenUsage token_usage(const llm::StreamChunk::Usage& u) {
  // Optional counters use absence for zero, so a record shows only what the provider reported as
  // used. Input, output and total are kept even when they are zero.
  auto opt = [](uint32_t v) { return v == 0 ? std::nullopt : std::optional<uint64_t>(v); };
  protocol::TokenUsage t;
  t.input_tokens = u.input_tokens;
  t.output_tokens = u.output_tokens;
  // The first operand is widened, which makes the entire sum 64-bit. Cache traffic counts on top
  // of the input and reasoning tokens are not added: 100 input, 20 output and 300 cache-read
  // tokens give 420.
  t.total_tokens = uint64_t{u.input_tokens} + u.output_tokens + u.cache_read_tokens +
                   u.cache_write_tokens;
  t.cache_read_tokens = opt(u.cache_read_tokens);
  t.cache_write_tokens = opt(u.cache_write_tokens);
  t.reasoning_tokens = opt(u.reasoning_tokens);
  t.web_search_requests = opt(u.web_search_requests);
  t.web_fetch_requests = opt(u.web_fetch_requests);
  return t;
}

bool has_source_kind_skill(const Message& m) {
  return m.source && std::holds_alternative<protocol::source::Skill>(m.source->value);
}

bool has_source_kind_goal(const Message& m) {
  return m.source && std::holds_alternative<protocol::source::Goal>(m.source->value);
}

}  // namespace

// The security policy of a session's last tool step and what it was built
// from. Building it resolves the protected locations on disk (hundreds of
// link lookups), so a step reuses it while the recipe stays the same.
struct SessionSecurity {
  struct Recipe {
    // Equality of the whole recipe decides whether a built policy is reused. Anything new that
    // influences the build has to become a field here, or sessions would go on using a policy made
    // from the old value.
    tools::SecurityInputs inputs;  // without the resolved lists
    std::vector<std::filesystem::path> granted;  // the log's read grants, as recorded
    // What the sensitive locations are derived from.
    std::filesystem::path home;
    std::optional<std::filesystem::path> credentials;
    std::filesystem::path settings_file;
    std::vector<std::string> extra_deny_read;
    std::string user_home;  // $HOME
    // The sensitive places as they were at the step (a new resolution
    // when a link was made in one since).
    std::shared_ptr<const tools::SensitivePlaces> places;
    // The shared pointer `places` is compared by identity, not by content: a new resolution object
    // makes the recipes differ and forces a rebuild even if it lists the same places.
    friend bool operator==(const Recipe&, const Recipe&) = default;
  };
  Recipe recipe;
  std::shared_ptr<const security::Security> security;
};

// State of a single turn, created by `TurnMachine::run_turn` and gone when that ends. What has to
// outlast the turn, such as token estimates, read ledgers, plan mode and cached security, is kept
// in the machine under the session's id.
class Turn {
 public:
  Turn(TurnMachine& machine, protocol::op::Submit prompt, turn_runner::EventSender events,
       turn_runner::SessionLogHandle log, config::Config config, turn_runner::Inbox inbox)
      : m_(machine),
        prompt_(std::move(prompt)),
        events_(std::move(events)),
        log_(std::move(log)),
        config_(std::move(config)),
        inbox_(std::move(inbox)) {}

  asio::awaitable<void> run();

 private:
  // `run` loops on for both kNext and kRepeat, and stops at kEnded. The code that returns kNext or
  // kRepeat must have moved `step_` on already, and the code that returns kEnded must have closed
  // the turn in the log and on the events.
  enum class StepExit { kNext, kRepeat, kEnded };

  // ---- events and appends ----
  void emit(ev::Event e) { (void)events_.send(std::move(e)); }
  template <class E>
  void emit_value(E value) {
    emit(ev::Event{std::move(value)});
  }
  asio::awaitable<void> append_logged(Message message);
  // For records whose failed append must not stop the turn: the result is dropped. The assistant
  // message does not go this way, because its failure has to end the turn.
  asio::awaitable<void> append_ignored(sl::LogEntryType kind);

  // ---- the pieces of a turn ----
  void build_registry();
  asio::awaitable<void> setup_tool_mode();
  void code_mode_fallback(std::string reason);
  asio::awaitable<void> start_prompt();
  asio::awaitable<void> refresh_instructions(const std::vector<std::string>& touched, bool baseline);
  asio::awaitable<StepExit> step();
  asio::awaitable<void> call_model(StepAnswer& answer, llm::LlmRequest request);
  void on_chunk(StepAnswer& answer, llm::StreamChunk chunk);
  void on_retry(StepAnswer& answer, const llm::LlmRetrySignal& signal);
  asio::awaitable<void> guard_before_call(const protocol::MessageList& messages,
                                          const std::vector<protocol::ToolSpec>& specs,
                                          uint32_t window, uint32_t max_output,
                                          uint32_t& estimate, bool& compacted);
  asio::awaitable<bool> recover_overflow(const std::vector<protocol::ToolSpec>& specs,
                                         uint32_t window, uint32_t max_output, uint32_t estimate);
  void emit_compaction(const prompt::CompactionOutcome& outcome);
  asio::awaitable<void> run_tools(
      const std::vector<ToolCall>& calls,
      const std::vector<std::optional<llm::StreamChunk::InvalidArguments>>& invalid);
  asio::awaitable<void> keep_interrupted_answer(const StepAnswer& answer);
  asio::awaitable<void> keep_interrupted_results(
      const std::vector<ToolCall>& calls, std::vector<std::optional<protocol::ToolResultData>> known);
  asio::awaitable<std::shared_ptr<const security::Security>> step_security();
  // The security a live session built from the same recipe, if any.
  std::shared_ptr<const SessionSecurity> shared_security(const SessionSecurity::Recipe& recipe);
  asio::awaitable<void> end_with(EndingRecord record);
  // Tells the turn's title task, once, whether the model answered.
  void tell_title(bool answered);
  asio::awaitable<void> end_stream_error(const llm::LlmError& error, const StepAnswer& answer);

  // Held by reference: the machine must outlive the turn and all its coroutines.
  TurnMachine& m_;
  protocol::op::Submit prompt_;
  turn_runner::EventSender events_;
  turn_runner::SessionLogHandle log_;
  config::Config config_;
  turn_runner::Inbox inbox_;
  std::string session_id_;

  // The turn's own registry. `build_registry` removes unusable MCP tools from it and code mode
  // adds its exec tool to it, so it has to be built before the tool mode is chosen.
  tools::ToolRegistry registry_;
  std::vector<tools::Disposer> layer_disposers_;
  // Present when the turn runs in code mode.
  std::shared_ptr<const code_mode::CodeModeTurn> code_mode_;
  // Set together with `code_mode_`, after every fallback exit of `setup_tool_mode` has been
  // passed. `run_tools` relies on this: it dereferences the view whenever `code_mode_` is present.
  std::optional<tools::ToolRegistry> direct_view_;
  // Shared with the observer of code-mode cells. It holds 0 until the first step stores its
  // number, and stays null in a native turn.
  std::shared_ptr<std::atomic<uint64_t>> current_step_;
  tools::Disposer exec_disposer_;
  std::shared_ptr<tools::PlanModeState> plan_state_;
  std::shared_ptr<tools::ReadLedger> ledger_;

  // The title task's wait for the model's first output in this turn.
  std::optional<async::OneshotSender<bool>> title_answer_;
  uint64_t turn_ = 1;
  uint64_t step_ = 1;
  std::string route_, model_;
  std::optional<std::string> effort_;
  // Empty until `start_prompt` has run; the steps and `refresh_instructions` use it without a
  // check.
  std::optional<TurnPrompt> turn_prompt_;
  // The conversation as the steps' requests wrote it: each step translates
  // only what is new since the step before.
  std::shared_ptr<llm::WireCache> wire_cache_ = std::make_shared<llm::WireCache>();
  // The conversation the step's request sent: what a fork started by one
  // of its calls inherits.
  protocol::MessageList step_conversation_;
  // Skill messages of the prompt, held back by `run` and appended in step 1 after the time context
  // and the skill catalog.
  std::vector<Message> deferred_skills_;
  std::vector<std::string> touched_;
  // True when the session has no parent and at least one prompt message carries no source. One
  // typed message among several injected ones is enough.
  bool human_ = false;
  // Allows one compaction recovery per answer: set by `recover_overflow`, and cleared once an
  // assistant reply has got through and been logged.
  uint32_t overflow_recoveries_ = 0;
  // Counts over the whole turn and is not reset by a step that makes progress, so it bounds the
  // total number of resends after provider pauses.
  uint32_t pauses_ = 0;
  // Reset by a step that ran tools. The limit of two therefore applies to nudges without a tool
  // call between them, not to the turn as a whole.
  uint32_t nudges_ = 0;
  RepeatTracker repeats_;
  // Failures in a row; their number sets the length of `cooldown_`. An attempt that returns
  // without an error, even one that compacted nothing, sets it back to zero.
  uint32_t compaction_failures_ = 0;
  uint32_t cooldown_ = 0;
  // The failed compaction of this step, warned of once the step's request
  // fits the window; one that overflows tells it in its own error.
  std::optional<std::string> compaction_warning_;
  // Prompt size as the provider last reported it; empty means unknown, and the guard then
  // estimates from the messages and tool specs. A compaction must clear it, as it describes the
  // longer prompt.
  std::optional<uint32_t> cached_prompt_size_;
};

// ---- appends -----------------------------------------------------------------

asio::awaitable<void> Turn::append_logged(Message message) {
  co_await agent::append_logged(*log_, std::move(message));
}

asio::awaitable<void> Turn::append_ignored(sl::LogEntryType kind) {
  (void)co_await log_->append(std::move(kind));
}

// ---- start of the turn -------------------------------------------------------------

void Turn::build_registry() {
  const auto& cwd = config_.session.cwd;
  if (cwd && m_.project_tools_) {
    tools::ProjectLayerView layer = m_.project_tools_->session_layer(*cwd);
    // The project's layer is applied to the shared tools and yields a registry for this turn. The
    // disposers have to be kept as long as that registry is in use, hence the member.
    auto [registry, disposers] = layer.apply_to(m_.parts_.tools);
    registry_ = std::move(registry);
    layer_disposers_ = std::move(disposers);
  } else {
    registry_ = m_.parts_.tools.fork();
  }
  // MCP tools whose every call would be refused are not offered: calls the
  // settings disable, and calls that ask for an approval nobody can give
  // (the never policy: a child session, a headless run).
  const config::McpToolsApproval mcp = config_.security.mcp_tools_approval;
  // A policy recorded in the session log wins over the configured one; the same precedence is used
  // for the prompt and for the security policy, so all three describe the same session.
  const protocol::ApprovalPolicy approval =
      log_->effective_security().second.value_or(config_.security.approval_policy);
  if (mcp == config::McpToolsApproval::kNever ||
      (mcp == config::McpToolsApproval::kAsk && approval == protocol::ApprovalPolicy::kNever)) {
    for (const std::string& name : registry_.names()) {
      if (name.starts_with("mcp__")) registry_.unregister(name);
    }
  }
}

// Picks native tools or code mode; each failure on the way leaves `code_mode_` empty and the turn
// native. It needs `plan_state_` and `ledger_` set before, since the security and the guards use
// them, and has to finish before `start_prompt`, which tells the model which mode applies.
asio::awaitable<void> Turn::setup_tool_mode() {
  config::CodeModeConfig settings;
  if (m_.code_mode_config_) {
    // The live settings are copied under a shared lock that ends with this block, so no lock is
    // held over the awaits below and a change made meanwhile reaches the next turn, not this one.
    std::shared_lock lock(*m_.code_mode_mu_);
    settings = *m_.code_mode_config_;
  } else {
    settings = config_.code_mode;
  }
  const config::ToolMode mode = log_->effective_tool_mode().value_or(settings.tool_mode);
  if (mode == config::ToolMode::kNative) {
    // Choosing native mode forgets the earlier notice. If the session later asks for code mode and
    // can't have it, it is told again.
    m_.code_mode_fallback_notified_.remove(session_id_);
    co_return;
  }
  if (!m_.code_runtime_) {
    code_mode_fallback("no code runtime is configured");
    co_return;
  }
  auto started = co_await m_.code_runtime_->ensure_started();
  if (!started) {
    code_mode_fallback(std::move(started).error());
    co_return;
  }
  std::shared_ptr<const security::Security> security = co_await step_security();
  // The permit pool belongs to the session, not to the turn: it is made on first use and reused by
  // later turns, so code cells left over from one turn share the limit with those of the next.
  std::shared_ptr<async::Semaphore> pool = m_.exec_pools_.get_or_insert_with(session_id_, [&] {
    return code_mode::new_parallel_pool(static_cast<std::size_t>(config_.tool_system.parallel_pool_size));
  });
  current_step_ = std::make_shared<std::atomic<uint64_t>>(0);

  const ToolServices& services = m_.services();
  code_mode::CodeModeSettings cell_settings;
  // `settings` is moved from here on; the mode was read from it above.
  cell_settings.config = std::move(settings);
  if (services.guards) cell_settings.guards = services.guards(ledger_);
  cell_settings.post_hooks = {tools::GoalWrapupHook::arc(), tools::TruncationHook::arc(kToolOutputLimit)};
  cell_settings.session_tag = session_id_;
  cell_settings.call_budget = std::chrono::duration_cast<tools::Duration>(kDefaultToolBudget);
  cell_settings.runtime = m_.code_runtime_;
  cell_settings.parallel_pool = std::move(pool);
  cell_settings.security = std::move(security);
  cell_settings.observer = std::make_shared<LogCellObserver>(log_, events_, current_step_, turn_);
  // The code-mode turn is created before exec is registered, so the registry it is given doesn't
  // yet hold the exec tool added below.
  auto created = code_mode::CodeModeTurn::create(registry_, std::move(cell_settings));
  if (!created) {
    code_mode_fallback("invalid tool manifest: " + created.error().text());
    co_return;
  }
  // Something to remove means that this session was told of a fallback, so the good news is sent
  // only then. Clearing the machine's flag lets a later outage warn the console again.
  if (m_.code_mode_fallback_notified_.remove(session_id_)) {
    m_.code_mode_fallback_warned_ = false;
    emit_value(ev::CodeModeNotice{ev::CodeModeNoticeKind::kRecovered, "code mode is available again"});
  }
  code_mode_ = std::move(*created);
  // The order of these two lines matters: exec has to be in the registry before the direct view is
  // taken, or the model would be offered no way to run scripts.
  exec_disposer_ = registry_.register_tool(std::make_shared<code_mode::ExecTool>(code_mode_, services.jobs));
  direct_view_ = registry_.direct_view(true);
}

void Turn::code_mode_fallback(std::string reason) {
  // The session hears of it once until code mode works again or the
  // session runs native by choice: in its log, where the reason stays
  // with the turn, and on its events. The operator asked for code mode:
  // the console says why it is not there.
  if (m_.code_mode_fallback_notified_.insert(session_id_, true)) {
    // The flag belongs to the machine, while the check above is per session. The atomic exchange
    // lets one of several sessions that fall back at the same time write the console line, and the
    // others still get their own notice.
    if (!m_.code_mode_fallback_warned_.exchange(true)) {
      BRELM_WARN(kTarget, "code mode unavailable \u2014 turns use the native tools",
                 {{"reason", reason}});
    }
    // The record below carries step 0, because the turn has not begun its first step when the tool
    // mode is chosen.
    std::string text = "code mode unavailable, using native tools: " + reason;
    (void)log_->append_best_effort(
        sl::StepError{turn_, 0, "code_mode/unavailable", text, std::nullopt, std::nullopt});
    emit_value(ev::CodeModeNotice{ev::CodeModeNoticeKind::kFallbackNative, std::move(text)});
  }
}

asio::awaitable<void> Turn::start_prompt() {
  auto [sandbox, approval] = log_->effective_security();
  TurnPromptInputs inputs;
  inputs.agent_mode = config_.security.agent_mode;
  inputs.parent_session = config_.session.parent_session;
  inputs.cwd = config_.session.cwd;
  if (m_.services().fs) inputs.fs_root = m_.services().fs->root();
  inputs.selection = protocol::ModelSelection{route_, model_, effort_};
  // Values in the session log override the configured ones, here and for the sandbox mode, so the
  // prompt states the limits the tools will be held to.
  inputs.approval_policy = approval.value_or(config_.security.approval_policy);
  inputs.sandbox_mode = sandbox.value_or(config_.security.sandbox_mode);
  inputs.code_mode = code_mode_ != nullptr;
  // Chat completions has no provider-side tools: the request drops them.
  if (routes::AdapterPtr adapter = m_.llm_registry().get(route_)) {
    inputs.server_tools_sent = adapter->api() != config::LlmApi::kOpenAiCompletions;
  }
  inputs.plan_mode = plan_state_;
  inputs.client_time_zone = prompt_.client_time_zone;
  // The system prompt may still be in the making; the copy taken in the next line is the text the
  // turn starts with.
  co_await m_.system_prompt_final();
  turn_prompt_.emplace(m_.system_prompt_copy(), inputs, m_.parts_.clock);
  co_await turn_prompt_->start(*log_, events_);
}

asio::awaitable<void> Turn::refresh_instructions(const std::vector<std::string>& touched,
                                                 bool baseline) {
  // Without a file system for instructions there is nothing to watch, and both the baseline call
  // and the calls after tools do nothing.
  if (!m_.parts_.instruction_fs) co_return;
  std::optional<std::string> user_global;
  if (m_.user_instructions_path_) user_global = m_.user_instructions_path_->string();
  co_await inject_instruction_changes(*m_.parts_.instruction_fs, *m_.instruction_states_,
                                      user_global, *log_, events_, turn_prompt_->workspace_root(),
                                      touched, baseline);
}

// Prepares everything the steps rely on, then loops over `step`. The order is strict: registry and
// session id first, then the turn's number in the log, then model, plan state, tool mode and
// prompt, and the prompt's own messages only after that.
asio::awaitable<void> Turn::run() {
  build_registry();
  session_id_ = log_->session_id().to_string();

  const bool has_parent = config_.session.parent_session.has_value();
  const bool any_unsourced = std::any_of(prompt_.messages.begin(), prompt_.messages.end(),
                                         [](const Message& m) { return !m.source; });
  human_ = !has_parent && any_unsourced;
  protocol::ModelSelection selection = prompt_.model_selection.value_or(m_.default_model());

  auto started = co_await log_->start_turn();
  if (started) {
    turn_ = started.value();
  } else {
    BRELM_ERROR(kTarget, "session log start_turn failed \u2014 using turn 1",
                {{"error", started.error().message}});
    turn_ = 1;
  }
  emit_value(ev::TurnStarted{turn_});

  // The wait applies only when neither the prompt nor the default names a provider. If there is
  // still none afterwards, `route_` stays empty and the first step ends the turn with the reason.
  if (!prompt_.model_selection && selection.provider.empty()) {
    // No model of its own and no default yet: a server that started
    // without model lists has one once its first fetch is in.
    co_await m_.default_model_settled();
    selection = m_.default_model();
  }
  route_ = selection.provider;
  model_ = selection.model;
  effort_ = selection.reasoning_effort;

  // A goal round counts once per turn, however many of its messages came.
  if (const auto& goals = m_.services().goal_store;
      goals && std::any_of(prompt_.messages.begin(), prompt_.messages.end(), has_source_kind_goal)) {
    goals->increment_rounds(log_->session_id());
  }

  // The log's word on plan mode wins over the configured start value, so a resumed session stays
  // in the mode it was last in.
  const std::optional<bool> logged_plan = log_->effective_plan_mode();
  plan_state_ = m_.plan_mode_state(session_id_, logged_plan.value_or(config_.session.plan_mode));
  ledger_ = m_.observations(session_id_);
  co_await setup_tool_mode();
  co_await start_prompt();

  // Read before the turn's own messages reach the log.
  const std::optional<bool> title = read_log(*log_, [&](const derive::IndexedRecords& records) {
    return title_due(records, config_.session.parent_session, prompt_.messages,
                     m_.retitle_every_prompt());
  });
  std::optional<std::string> fallback;
  // A plain title from the prompt is prepared only for a session that has none yet. It has to be
  // computed before the loop below, which moves the messages away.
  if (!log_->title()) fallback = fallback_title_text(prompt_.messages);

  for (Message& message : prompt_.messages) {
    if (has_source_kind_skill(message)) {
      deferred_skills_.push_back(std::move(message));
      continue;
    }
    // The log and the announcement each take a message by value. The log gets the copy and is
    // awaited first, so clients hear of a message after the attempt to store it.
    Message copy = message;
    co_await append_logged(std::move(copy));
    announce_message(*log_, events_, std::move(message));
  }

  // A turn without a route fails at its first step, which titles nothing.
  if ((title || fallback) && !route_.empty()) {
    std::pair<async::OneshotSender<bool>, async::OneshotReceiver<bool>> answer =
        async::oneshot_channel<bool>();
    // The sending end stays with the turn and the receiving end goes to the title task.
    // `tell_title` sends once: true at the first output, or false if the turn fails before it.
    title_answer_ = std::move(answer.first);
    TitleRequest request{selection, m_.parts_.llm_registry, log_, events_, title.value_or(false),
                         false, std::move(fallback), title.has_value(), std::move(answer.second)};
    m_.titles_->launch(std::move(request));
  }
  const std::vector<std::string> no_paths;
  // The baseline call passes no touched paths; later calls pass the files that the step's tools
  // worked on.
  co_await refresh_instructions(no_paths, /*baseline=*/true);
  co_await turn_prompt_->inject_runtime_context(*log_, events_);

  // Takes over the prompt size the session's last turn left, so the first step can judge the
  // window by a measured number rather than an estimate.
  cached_prompt_size_ = m_.token_estimate(session_id_);
  step_ = 1;
  for (;;) {
    StepExit exit = co_await step();
    if (exit == StepExit::kEnded) co_return;
  }
}

// ---- one step ---------------------------------------------------------------------------

asio::awaitable<Turn::StepExit> Turn::step() {
  if (route_.empty()) {
    // The turn's error tells the user what to do; this line is for the
    // debug log.
    BRELM_DEBUG(kTarget, "no LLM provider selected \u2014 failing turn (A3)", {{"turn", turn_}});
    {
      EndingRecord record = ending_record(Ending::kNoProvider);
      // With no model anywhere, say why, route by route.
      const routes::LlmRegistry& registry = m_.llm_registry();
      // When no route at all offers a model, the general text is replaced by one that lists the
      // reasons. Otherwise the user merely has to pick a model, and the standard record says so.
      if (routes::default_model::first_available_model(registry).kind ==
          routes::default_model::ResolvedDefault::Kind::kNothingSelectable) {
        record.message = routes::default_model::nothing_selectable_reason(registry);
        // The turn's end names the remedy too: a client shows that line.
        record.outcome.error = record.message;
      }
      co_await end_with(std::move(record));
    }
    co_return StepExit::kEnded;
  }
  const uint64_t cap = config_.agent_loop.max_steps_per_turn;
  // Zero means no cap. The step number is compared before the step runs: with a cap of 3, steps 1
  // to 3 run and step 4 ends the turn. A step repeated after an overflow has a new number and so
  // counts too.
  if (cap != 0 && cap < step_) {
    BRELM_WARN(kTarget, "step cap reached \u2014 force-ending turn (B2)",
               {{"turn", turn_}, {"step", step_}, {"cap", cap}});
    {
      EndingRecord record = ending_record(Ending::kStepCap, cap);
      co_await end_with(std::move(record));
    }
    co_return StepExit::kEnded;
  }

  // Messages sent while the turn was running are taken from the inbox here, at a step boundary,
  // where they can't come between a tool call and its result. They also restart the count of
  // repeated tool batches.
  std::vector<Message> steered = inbox_.take_next_steps();
  if (!steered.empty()) {
    repeats_.reset();
    for (Message& message : steered) co_await append_logged(std::move(message));
  }

  // What follows up to `derive_messages` appends to the log, and the request is derived from the
  // log. An append moved below that line would reach the model one step late.
  co_await turn_prompt_->inject_time_context(*log_, events_, turn_, step_);
  {
    std::optional<std::vector<protocol::source::SkillCatalogEntry>> entries =
        co_await skill_catalog_entries(m_.services().skills, m_.parts_.blocking,
                                       turn_prompt_->workspace_root());
    co_await turn_prompt_->inject_skill_catalog(*log_, events_, std::move(entries));
  }
  // Step 1 uses the system prompt that `start_prompt` has just written, so only later steps check
  // whether it has changed. The deferred skills are added once and cleared.
  if (step_ == 1) {
    for (Message& message : deferred_skills_) {
      co_await append_context_message(*log_, events_, std::move(message));
    }
    deferred_skills_.clear();
  } else {
    co_await turn_prompt_->refresh_system_prompt(*log_, events_);
  }

  protocol::MessageList messages = log_->derive_messages();
  // Must happen before the model's calls run, so that records of code cells carry the number of
  // the step that started them.
  if (current_step_) current_step_->store(step_);
  // Shared by the request and the wire cache, not copied into them.
  const protocol::ToolList specs(direct_view_ ? direct_view_->specs() : registry_.specs());

  // Fallback values for a route without an adapter or a model that can't be resolved: the default
  // window, an output limit of 0, and no token limit in the request.
  uint32_t window = m_.parts_.default_context_window;
  uint32_t max_output = 0;
  std::optional<uint32_t> request_max_tokens;
  if (routes::AdapterPtr adapter = m_.llm_registry().get(route_)) {
    auto resolved = adapter->resolve_model(model_);
    if (resolved) {
      window = resolved.value().context_window;
      max_output = resolved.value().max_tokens;
      // Zero means that the model's output limit is unknown. The field is then left out, as asking
      // for at most 0 tokens would be a different request.
      if (max_output != 0) request_max_tokens = max_output;
    }
  }

  uint32_t estimate = 0;
  bool compacted = false;
  // The guard runs before the step is opened in the log, so a compaction under pressure lies
  // between two steps and not inside one.
  co_await guard_before_call(messages, specs.specs(), window, max_output, estimate, compacted);

  (void)co_await log_->start_step();
  emit_value(ev::StepStarted{turn_, step_});
  // The list derived above still shows the conversation before the compaction; without this the
  // request would be as large as before.
  if (compacted) messages = log_->derive_messages();

  llm::LlmRequest request;
  request.route = route_;
  request.model = model_;
  // Kept before `messages` is moved into the request: a fork called in this step starts from
  // exactly what the model saw when it asked for it.
  step_conversation_ = messages;
  request.messages = std::move(messages);
  request.tools = specs;
  request.server_tools = m_.server_tools();
  request.max_tokens = request_max_tokens;
  request.reasoning_effort = effort_;
  // The key depends on the session alone, so it stays the same over all its steps and turns, which
  // prompt caching by key relies on.
  request.prompt_cache_key = "sess-" + session_id_;
  request.wire_cache = wire_cache_;

  StepAnswer answer;
  // Both callbacks hold a reference to `answer`. It lives in this coroutine's frame and the call
  // is awaited below, so it exists for as long as they are invoked.
  llm::ChunkSink sink = [this, &answer](llm::StreamChunk chunk) {
    on_chunk(answer, std::move(chunk));
  };
  llm::RetryObserver observer = [this, &answer](const llm::LlmRetrySignal& signal) {
    on_retry(answer, signal);
  };
  std::optional<base::Result<void, llm::LlmError>> streamed;
  std::exception_ptr stopped;
  // `co_await` is not allowed inside a catch handler, so the handler only remembers the abort, and
  // the cleanup that has to append to the log happens after the block.
  try {
    base::Result<void, llm::LlmError> r = co_await routes::llm_stream_call(
        m_.llm_registry(), std::move(request), std::move(sink), std::move(observer));
    streamed.emplace(std::move(r));
  } catch (const boost::system::system_error& e) {
    if (!is_abort(e)) throw;
    stopped = std::current_exception();
  }
  // The abort may also have ended the call as a failure of its own.
  const asio::cancellation_state after_stream = co_await asio::this_coro::cancellation_state;
  if (stopped || after_stream.cancelled() != asio::cancellation_type::none) {
    // Stopped while the answer streamed: what the user already saw stays
    // in the log before the turn ends. The abort is spent: the appends must
    // not be cancelled by it (nor may the await of them).
    co_await asio::this_coro::reset_cancellation_state();
    // Runs before the rethrow, because nothing of this step is executed after it: the partial
    // answer is logged here or not at all.
    co_await keep_interrupted_answer(answer);
    rethrow_abort(stopped);
  }
  // `streamed` holds a value here: the call either filled it or threw, and a throw has left the
  // function by now.
  base::Result<void, llm::LlmError>& called = *streamed;
  if (called) answer.stream_end_at = base::unix_millis(m_.clock().now());
  // `exchange` takes the warning and clears it, so it is dealt with in the step that caused it.
  // When the request overflows it is dropped, since the step's error then tells the user more
  // directly.
  if (std::optional<std::string> warning = std::exchange(compaction_warning_, std::nullopt);
      warning && (called || called.error().kind != llm::LlmError::Kind::kContextWindowExceeded)) {
    BRELM_WARN(kTarget, *warning,
               {{"consecutive_failures", compaction_failures_}, {"cooldown_steps", cooldown_}});
  }

  // Logged for failed calls as well, which is why this comes before the error is examined.
  for (const llm::LlmRetrySignal& signal : answer.retries) {
    if (const auto* n = std::get_if<llm::RetryNotice>(&signal)) {
      {
        sl::LogEntryType kind = sl::LlmRetry{turn_, step_, route_, n->retry_id, n->mode, n->retry,
                                           n->max_retries, n->delay_ms, n->failure};
        co_await append_ignored(std::move(kind));
      }
    } else if (const auto* s = std::get_if<llm::RetryStarted>(&signal)) {
      {
        sl::LogEntryType kind = sl::LlmRetryStarted{turn_, step_, s->retry_id, s->retry};
        co_await append_ignored(std::move(kind));
      }
    }
  }

  if (!called) {
    // A copy, since the error is used again after further awaits: first to decide on a recovery,
    // then to end the turn.
    const llm::LlmError error = called.error();
    if (error.kind == llm::LlmError::Kind::kContextWindowExceeded) {
      // True means that the log was compacted and `step_` renumbered, so the loop simply runs the
      // step again. False leaves the overflow to be reported like any other failed call.
      const bool repeated = co_await recover_overflow(specs.specs(), window, max_output, estimate);
      if (repeated) co_return StepExit::kRepeat;
    }
    co_await end_stream_error(error, answer);
    co_return StepExit::kEnded;
  }

  // Checked before any block is built: a filtered answer ends the turn without an assistant
  // message in the log, even though its text was already streamed as deltas.
  if (answer.finish == llm::FinishReason::kContentFilter) {
    {
      EndingRecord record = ending_record(Ending::kContentFilter);
      co_await end_with(std::move(record));
    }
    co_return StepExit::kEnded;
  }
  if (answer.finish == llm::FinishReason::kError) {
    {
      EndingRecord record = ending_record(Ending::kFinishError);
      co_await end_with(std::move(record));
    }
    co_return StepExit::kEnded;
  }
  if (answer.finish == llm::FinishReason::kMaxTokens && !answer.tool_calls.empty()) {
    BRELM_WARN(kTarget, "max_tokens reached with pending tool calls \u2014 dropping truncated tool calls",
               {{"turn", turn_}, {"step", step_}, {"n_tool_calls", answer.tool_calls.size()}});
    // Both lists are cleared together, since they are matched by index. Without calls the step
    // counts as completing, and the turn ends with the max-tokens reason unless a steering message
    // is waiting.
    answer.tool_calls.clear();
    answer.invalid_arguments.clear();
  }
  // Must come before the blocks are built and the tools run: both take the id from these calls,
  // and a later change would separate a result from its call.
  give_fresh_ids(answer.tool_calls, turn_, step_);
  std::optional<llm::StreamChunk::HealingNotice> nudge = std::move(answer.leak);
  // The nudge is dropped when a real call came through after all, when two have been sent without
  // tools running in between, or when the answer was cut off or paused, since its markup may then
  // just be unfinished.
  if (nudge && (!answer.tool_calls.empty() || nudges_ >= 2 ||
                answer.finish == llm::FinishReason::kMaxTokens ||
                answer.finish == llm::FinishReason::kPaused)) {
    nudge.reset();
  }
  // A pending nudge keeps an otherwise blank answer from ending the turn: the markup was taken out
  // of it, and the model is to be asked again.
  if (answer.text.empty() && answer.reasoning.empty() && answer.tool_calls.empty() &&
      answer.other_blocks.empty() && !nudge) {
    {
      EndingRecord record = ending_record(Ending::kEmptyResponse);
      co_await end_with(std::move(record));
    }
    co_return StepExit::kEnded;
  }

  if (answer.first_token_seen) {
    {
      sl::LogEntryType kind = sl::FirstToken{turn_, step_, answer.first_token_at};
      co_await append_ignored(std::move(kind));
    }
  }
  {
    sl::LogEntryType kind = sl::StreamEnd{turn_, step_, answer.stream_end_at, answer.stall_ms};
    co_await append_ignored(std::move(kind));
  }

  // The assistant message.
  std::vector<ContentBlock> blocks;
  push_reasoning_blocks(answer, blocks);
  // The block order is fixed: thinking, text, provider-side calls and results, then the client's
  // tool calls. Citations travel with the text block, which holds the whole text of the answer.
  if (!answer.text.empty()) {
    blocks.push_back(ContentBlock{protocol::message::TextData{answer.text, answer.citations}});
  }
  for (ContentBlock& b : answer.other_blocks) blocks.push_back(std::move(b));
  for (const ToolCall& c : answer.tool_calls) blocks.push_back(ContentBlock{c});

  Message assistant = Message::create(Role::kAssistant, std::move(blocks));
  assistant.model = model_;
  assistant.provider = route_;
  assistant.reasoning_effort = effort_;
  if (answer.usage) assistant.usage = token_usage(*answer.usage);

  // Content can be empty here when the reply consisted only of leaked markup. No message is
  // appended then, and the nudge below carries the step on.
  if (!assistant.content.empty()) {
    Message copy = assistant;
    auto appended = co_await log_->append_message(std::move(copy));
    // Going on would log tool results whose calls are not in the conversation, so here a failed
    // append ends the turn, unlike those made through `append_ignored`.
    if (!appended) {
      const std::string text = appended.error().message;
      BRELM_ERROR(kTarget,
                  "assistant append failed \u2014 ending the turn to avoid orphan tool results "
                  "(2025-M2)",
                  {{"error", text}});
      {
        EndingRecord record = ending_record(Ending::kAppendFailed, 0, nullptr, text);
        co_await end_with(std::move(record));
      }
      co_return StepExit::kEnded;
    }
  }
  // The model has answered, so a later overflow in this turn may be met with a compaction again.
  overflow_recoveries_ = 0;
  emit_value(ev::AssistantMessage{turn_, step_, client_blocks(assistant.content), assistant.model,
                                  assistant.provider, assistant.reasoning_effort, assistant.usage});
  if (answer.usage) {
    // Filled above under the same condition on `answer.usage`, so there is a value to read.
    const protocol::TokenUsage& u = *assistant.usage;
    {
      sl::LogEntryType kind = sl::Usage{turn_, step_, u.input_tokens, u.output_tokens,
                                      u.total_tokens, u.cache_read_tokens, u.cache_write_tokens,
                                      u.reasoning_tokens, u.web_search_requests,
                                      u.web_fetch_requests};
      co_await append_ignored(std::move(kind));
    }
  }

  if (answer.finish == llm::FinishReason::kPaused) {
    if (!answer.tool_calls.empty()) {
      BRELM_WARN(kTarget,
                 "pause_turn arrived with pending client tool calls (provider violation) \u2014 "
                 "resending anyway; calls are re-requested by the model on resume",
                 {{"n", answer.tool_calls.size()}});
    }
    // Checked before the increment: exactly `kMaxPauseContinuations` resends are made, and the
    // next pause after those ends the turn.
    if (pauses_ >= kMaxPauseContinuations) {
      {
        EndingRecord record = ending_record(Ending::kPauseLimit);
        co_await end_with(std::move(record));
      }
      co_return StepExit::kEnded;
    }
    ++pauses_;
    BRELM_DEBUG(kTarget, "server-tool pause \u2014 resending conversation to resume provider loop",
                {{"turn", turn_}, {"step", step_}, {"continuation", pauses_}});
    std::optional<std::string> paused("paused");
    (void)co_await log_->end_step_completing(false, std::move(paused));
    emit_value(ev::StepEnded{turn_, step_});
    // The paused answer is in the log by now, so the next step's request contains it and the
    // provider can go on from there.
    ++step_;
    co_return StepExit::kNext;
  }

  const bool had_tool_calls = !answer.tool_calls.empty();
  if (had_tool_calls) {
    co_await run_tools(answer.tool_calls, answer.invalid_arguments);
    nudges_ = 0;
  }
  bool nudged = false;
  if (nudge) {
    ++nudges_;
    // `nudges_` has been raised already, so the first nudge is recorded with the number 1.
    Message m = Message::create(Role::kUser, {ContentBlock::text(nudge->message)});
    m.source = protocol::source::MessageSource{protocol::source::ToolMarkupLeak{nudges_}};
    co_await append_logged(std::move(m));
    BRELM_WARN(kTarget, "tool-call markup leaked without a tool call \u2014 nudge injected",
               {{"turn", turn_},
                {"step", step_},
                {"channel", nudge->in_reasoning ? "reasoning" : "text"},
                {"count", nudges_}});
    nudged = true;
  }

  // Asked after the tools have run, so a message that arrived during a long tool call still keeps
  // the turn going. This only looks; the next step takes the messages out.
  const bool steered_waiting = inbox_.has_next_steps();
  // The turn is over when nothing is left for the model to react to: no tool results, no nudge and
  // no waiting message. One of the three is enough for another step.
  const bool completing = !had_tool_calls && !nudged && !steered_waiting;
  std::optional<std::string> finish_text;
  if (answer.finish) finish_text = std::string(llm::finish_reason_text(*answer.finish));
  (void)co_await log_->end_step_completing(completing, std::move(finish_text));
  emit_value(ev::StepEnded{turn_, step_});
  if (!completing) {
    ++step_;
    co_return StepExit::kNext;
  }
  // Only a cut-off answer gets a reason of its own; every other finish that reaches this point
  // counts as completed.
  const bool max_tokens = answer.finish == llm::FinishReason::kMaxTokens;
  std::string reason = max_tokens ? "max-tokens" : "completed";
  (void)co_await log_->end_turn(std::move(reason));
  emit_value(ev::TurnEnded{turn_, ev::TurnEndReason{max_tokens ? ev::TurnEndReason::Kind::kMaxTokens
                                                               : ev::TurnEndReason::Kind::kCompleted,
                                                    {}}});
  co_return StepExit::kEnded;
}

// ---- the model call ---------------------------------------------------------------------

void Turn::on_chunk(StepAnswer& a, llm::StreamChunk chunk) {
  auto mark_first = [&] {
    // Runs once per stream attempt. Besides the time and the event, this is the moment the title
    // task learns that the model has answered.
    if (a.first_token_seen) return;
    a.first_token_seen = true;
    tell_title(true);
    a.first_token_at = base::unix_millis(m_.clock().now());
    emit_value(ev::FirstTokenReceived{turn_, step_, a.first_token_at});
  };
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, llm::StreamChunk::Text>) {
          // The text is appended before the chunk is moved into the event. An empty delta is still
          // forwarded but doesn't count as the first token, so the latency is measured to real
          // output.
          a.text += c.text;
          if (!c.text.empty()) mark_first();
          emit_value(ev::TextDelta{std::move(c.text)});
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::Reasoning>) {
          a.reasoning += c.text;
          if (!c.text.empty()) mark_first();
          emit_value(ev::ReasoningDelta{std::move(c.text)});
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ReasoningSignature>) {
          // A signature may arrive in pieces and is joined. The id and the encrypted content below
          // are not: the first one received is kept and later ones are ignored.
          a.signature += c.signature;
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ReasoningId>) {
          if (!a.reasoning_id) a.reasoning_id = std::move(c.id);
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ReasoningEncrypted>) {
          if (!a.reasoning_encrypted) a.reasoning_encrypted = std::move(c.content);
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ReasoningRedacted>) {
          // Encrypted thinking has nothing to show, yet it is output of the model and counts as
          // its first token.
          mark_first();
          a.redacted.push_back(std::move(c.data));
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::Citation>) {
          a.citations.push_back(std::move(c.citation));
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ToolCall>) {
          mark_first();
          a.tool_calls.push_back(std::move(c.call));
          // Pushed for every call, mostly as an empty optional, so that index i means the same
          // call in both lists.
          a.invalid_arguments.push_back(std::move(c.invalid_arguments));
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ServerToolCall>) {
          mark_first();
          a.server_starts[c.call.id] = base::unix_millis(m_.clock().now());
          emit_value(ev::ServerToolCallRequested{turn_, step_, c.call});
          a.other_blocks.push_back(ContentBlock{std::move(c.call)});
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::ServerToolResult>) {
          // A result without a recorded start adds no waiting time but is still shown and kept in
          // the answer.
          auto it = a.server_starts.find(c.result.tool_use_id);
          if (it != a.server_starts.end()) {
            const int64_t spent = base::unix_millis(m_.clock().now()) - it->second;
            // Wall-clock times can run backwards, so a negative span is ignored rather than cast
            // to a huge unsigned number. A call seen at 1000 ms with its result at 3500 ms adds
            // 2500 ms; calls that overlap are added up separately.
            if (spent > 0) a.stall_ms += static_cast<uint64_t>(spent);
            a.server_starts.erase(it);
          }
          emit_value(ev::ServerToolResultReceived{turn_, step_, c.result});
          a.other_blocks.push_back(ContentBlock{std::move(c.result)});
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::Usage>) {
          // Usage may come in several parts. Later token counts replace earlier ones unless they
          // are zero, while the web counters add up: input 900 and output 1, then output 250,
          // gives 900 and 250; one search followed by two gives three.
          if (!a.usage) {
            a.usage = c;
          } else {
            auto& u = *a.usage;
            if (c.input_tokens) u.input_tokens = c.input_tokens;
            if (c.output_tokens) u.output_tokens = c.output_tokens;
            if (c.cache_read_tokens) u.cache_read_tokens = c.cache_read_tokens;
            if (c.cache_write_tokens) u.cache_write_tokens = c.cache_write_tokens;
            if (c.reasoning_tokens) u.reasoning_tokens = c.reasoning_tokens;
            u.web_search_requests = saturating_add(u.web_search_requests, c.web_search_requests);
            u.web_fetch_requests = saturating_add(u.web_fetch_requests, c.web_fetch_requests);
          }
          const auto& u = *a.usage;
          // The size of the prompt is everything that was sent, cached or not, without the output:
          // 200 input, 9000 cache-read and 800 cache-write tokens make 10000. The guard compares
          // this number with the window.
          const uint32_t size =
              saturating_add(saturating_add(u.input_tokens, u.cache_read_tokens), u.cache_write_tokens);
          // Zero means that the provider reported nothing usable, and the guard falls back to its
          // own estimate. The value is stored in the machine too, where the session's next turn
          // picks it up.
          cached_prompt_size_ = size == 0 ? std::nullopt : std::optional(size);
          m_.set_token_estimate(session_id_, cached_prompt_size_);
          auto opt = [](uint32_t v) { return v == 0 ? std::nullopt : std::optional(v); };
          emit_value(ev::UsageReported{u.input_tokens, u.output_tokens, u.reasoning_tokens,
                                       u.cache_read_tokens, u.cache_write_tokens,
                                       opt(u.web_search_requests), opt(u.web_fetch_requests)});
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::Finish>) {
          a.finish = c.reason;
        } else if constexpr (std::is_same_v<C, llm::StreamChunk::HealingNotice>) {
          // Only a replaceable notice gives way to a later one; once a notice that isn't
          // replaceable has arrived, it stays for the rest of the stream.
          if (!a.leak || a.leak->replaceable) a.leak = std::move(c);
        }
      },
      chunk.value);
}

void Turn::on_retry(StepAnswer& a, const llm::LlmRetrySignal& signal) {
  if (const auto* n = std::get_if<llm::RetryNotice>(&signal); n != nullptr && n->restarts_stream) {
    // The answer broke off and streams again from its start: what it had
    // brought is dropped (clients hear of the retry, as of any other).
    StepAnswer fresh;
    // Only the retry history and the waiting time survive, as they describe the step and not the
    // lost text. `first_token_seen` starts false again, so the new stream reports its own first
    // token.
    fresh.retries = std::move(a.retries);
    fresh.stall_ms = a.stall_ms;
    a = std::move(fresh);
  }
  // Stored after the reset above, so the notice that caused the restart is itself part of the
  // history that gets logged.
  a.retries.push_back(signal);
  if (const auto* n = std::get_if<llm::RetryNotice>(&signal)) {
    emit_value(ev::LlmRetryScheduled{turn_, step_, route_, n->retry_id, n->mode, n->retry,
                                     n->max_retries, n->delay_ms, n->failure});
  } else if (const auto* s = std::get_if<llm::RetryStarted>(&signal)) {
    emit_value(ev::RetryAttemptStarted{turn_, step_, s->retry_id, s->retry});
  }
}

// ---- the context-window guard -----------------------------------------------------------

void Turn::emit_compaction(const prompt::CompactionOutcome& outcome) {
  // Sent once the compaction is already done, so clients get start, summary and end in one go; the
  // summary is left out when the outcome has no checkpoint.
  emit_value(ev::CompactionStarted{outcome.start_seq, outcome.end_seq});
  if (outcome.checkpoint) {
    emit_value(ev::CompactionSummarized{outcome.start_seq, outcome.end_seq, *outcome.checkpoint});
  }
  emit_value(ev::CompactionEnded{outcome.freed_tokens, std::nullopt});
}

asio::awaitable<void> Turn::guard_before_call(const protocol::MessageList& messages,
                                              const std::vector<protocol::ToolSpec>& specs,
                                              uint32_t window, uint32_t max_output,
                                              uint32_t& estimate, bool& compacted) {
  // The provider's own number is preferred to the estimate. The caller receives `estimate` on
  // every path, as a later overflow recovery passes it on.
  estimate = cached_prompt_size_ ? *cached_prompt_size_
                                 : prompt::prompt_token_estimate(messages, specs);
  // No known window, no compaction service or fewer than five messages: there is nothing to
  // compare with, nobody to do the work, or too little history to be worth summarizing.
  if (window == 0 || !m_.parts_.compaction || messages.size() < 5) co_return;
  if (estimate < prompt::compaction_threshold(window, max_output)) co_return;
  // The counter goes down only in steps that would have compacted, as the size check above returns
  // first. After one failure the next two such steps are skipped and the third tries again.
  if (cooldown_ != 0) {
    --cooldown_;
    BRELM_DEBUG(kTarget, "compaction attempt suppressed \u2014 cooldown after failures",
                {{"step", step_}, {"remaining", cooldown_}, {"consecutive_failures", compaction_failures_}});
    co_return;
  }
  prompt::CompactionRequest request{log_, route_, model_, specs, window, estimate, max_output,
                                    prompt::CompactionTrigger::kPressure};
  prompt::CompactionResult result = co_await m_.parts_.compaction->compact_if_needed(std::move(request));
  if (!result) {
    ++compaction_failures_;
    // The wait doubles with each failure in a row: 2, 4, 8 and so on, up to 64 from the sixth
    // failure on. The bound also keeps the shift within the width of the type.
    cooldown_ = 1u << std::min<uint32_t>(compaction_failures_, 6);
    if (result.error().kind == prompt::CompactionError::Kind::kSummarization) {
      // The log holds the refused attempt (its start and its failed end):
      // clients hear of it as they hear of a manual one.
      emit_value(ev::CompactionStarted{0, 0});
      emit_value(ev::CompactionEnded{0, "compaction failed: " + result.error().display()});
    }
    compaction_warning_ = "compaction failed: " + result.error().display() +
                          " -- the next attempt waits " + std::to_string(cooldown_) + " steps";
    co_return;
  }
  compaction_failures_ = 0;
  // Success without an outcome means that nothing was compacted: the cached size is still right
  // and no events are due.
  if (!result.value()) co_return;
  // Both copies of the size must go, the turn's and the machine's, or the next check would see the
  // old large number and compact again at once.
  cached_prompt_size_.reset();
  m_.set_token_estimate(session_id_, std::nullopt);
  emit_compaction(*result.value());
  // Tells `step` to derive the messages anew before it builds the request.
  compacted = true;
}

asio::awaitable<bool> Turn::recover_overflow(const std::vector<protocol::ToolSpec>& specs,
                                             uint32_t window, uint32_t max_output,
                                             uint32_t estimate) {
  // A second overflow without an answer in between is given up: compacting again after a
  // compaction that didn't help could repeat forever.
  if (overflow_recoveries_ != 0 || !m_.parts_.compaction) co_return false;
  // Not a warning: the step's error tells the user when the recovery
  // does not help, and nothing needs saying when it does.
  BRELM_INFO(kTarget, "context window exceeded \u2014 attempting compaction recovery",
             {{"retry", overflow_recoveries_}});
  prompt::CompactionRequest request{log_, route_, model_, specs, window, estimate, max_output,
                                    prompt::CompactionTrigger::kRecovery};
  prompt::CompactionResult result = co_await m_.parts_.compaction->compact_if_needed(std::move(request));
  // A failed compaction and one that found nothing to do lead to the same end: the caller reports
  // the original overflow, not this error.
  if (!result || !result.value()) co_return false;
  ++overflow_recoveries_;
  // Forgotten for the same reason as after a compaction under pressure: the number belongs to the
  // prompt that was too large.
  cached_prompt_size_.reset();
  m_.set_token_estimate(session_id_, std::nullopt);
  emit_compaction(*result.value());
  (void)co_await log_->end_step();
  // The repeated attempt takes the log's next step number, so that its
  // records and events agree; the abandoned attempt counts toward the cap.
  step_ = log_->current_step() + 1;
  co_return true;
}

// ---- tool calls ---------------------------------------------------------------------------

std::shared_ptr<const SessionSecurity> Turn::shared_security(const SessionSecurity::Recipe& recipe) {
  // Sessions run side by side and share this list, so it is read and pruned under the machine's
  // mutex. No await happens inside, so the lock is never held across a suspension.
  std::lock_guard lock(m_.shared_securities_mu_);
  // The list holds weak pointers, and this is where the dead ones are cleared out, so it doesn't
  // grow with sessions that have ended.
  std::erase_if(m_.shared_securities_, [](const auto& weak) { return weak.expired(); });
  for (const std::weak_ptr<const SessionSecurity>& weak : m_.shared_securities_) {
    // Locking gives an owning pointer before the recipe is compared, so the entry can't disappear
    // between the comparison and the return.
    std::shared_ptr<const SessionSecurity> kept = weak.lock();
    if (kept && kept->recipe == recipe) return kept;
  }
  return nullptr;
}

// Compares the current recipe with the session's kept policy, then with those of other live
// sessions, and builds a new one only if neither matches. It runs for every tool step, so a change
// of sandbox, approval policy or read grants in the log takes effect at the next one.
asio::awaitable<std::shared_ptr<const security::Security>> Turn::step_security() {
  auto [sandbox, approval] = log_->effective_security();
  SessionSecurity::Recipe recipe;
  tools::SecurityInputs& inputs = recipe.inputs;
  inputs.sandbox_mode = sandbox.value_or(config_.security.sandbox_mode);
  inputs.approval_policy = approval.value_or(config_.security.approval_policy);
  inputs.mcp_tools_approval = config_.security.mcp_tools_approval;
  if (config_.session.cwd) {
    inputs.workspace_root = *config_.session.cwd;
  } else if (m_.services().fs) {
    inputs.workspace_root = m_.services().fs->root();
  }
  inputs.extra_protected_write_paths = config_.security.extra_protected_write_paths;
  // Grants are stored as recorded, not resolved: comparing recipes stays cheap, and the disk is
  // read only when a policy is really built.
  for (const std::string& g : log_->read_grants()) recipe.granted.emplace_back(g);
  recipe.home = config_.paths.home;
  recipe.credentials = config_.credentials;
  recipe.settings_file = config_.paths.settings_file;
  recipe.extra_deny_read = config_.security.extra_deny_read;
  // `getenv` returns null for an unset variable, which must not be turned into a string; the field
  // then stays empty.
  if (const char* home = std::getenv("HOME")) recipe.user_home = home;
  // Asking reads the places' folders' status: off the runtime's threads.
  auto current_places = [config = &config_] { return tools::sensitive_places(*config); };
  // Without a blocking pool the same function runs in place. The capture is a pointer to the
  // turn's configuration, which the awaiting coroutine keeps alive.
  if (m_.parts_.blocking) {
    std::shared_ptr<const tools::SensitivePlaces> now = co_await m_.parts_.blocking->spawn_blocking(std::move(current_places));
    recipe.places = std::move(now);
  } else {
    recipe.places = current_places();
  }

  std::shared_ptr<const security::Security> built;
  if (std::optional<std::shared_ptr<const SessionSecurity>> kept = m_.securities_.get(session_id_);
      kept && (*kept)->recipe == recipe) {
    built = (*kept)->security;
  } else if (std::shared_ptr<const SessionSecurity> shared = shared_security(recipe)) {
    built = shared->security;
    // The session takes a strong reference of its own, so the policy outlives the session that
    // built it.
    m_.securities_.put(session_id_, std::move(shared));
  } else {
    // The closure gets copies of the configuration and the recipe, because it may run on another
    // thread while the originals belong to this coroutine.
    config::Config config = config_;
    // Path resolution reads the disk: off the runtime's threads.
    auto build = [recipe, config = std::move(config)]() mutable
        -> std::shared_ptr<const security::Security> {
      tools::SecurityInputs inputs = recipe.inputs;
      inputs.read_grants = tools::session_read_grants(config, recipe.granted);
      return tools::build_security(inputs, *recipe.places);
    };
    if (m_.parts_.blocking) {
      built = co_await m_.parts_.blocking->spawn_blocking(std::move(build));
    } else {
      built = build();
    }
    // The recipe can be moved only now: the build above worked on its own copy, and from here on
    // the recipe is the key under which the result is found again.
    auto kept = std::make_shared<const SessionSecurity>(SessionSecurity{std::move(recipe), built});
    {
      std::lock_guard lock(m_.shared_securities_mu_);
      // Stored as a weak pointer; what keeps the entry alive is the strong one put into the
      // machine's per-session store below.
      m_.shared_securities_.push_back(kept);
    }
    m_.securities_.put(session_id_, std::move(kept));
  }
  // Plan mode is wrapped around the policy after the lookup and is not part of what is cached.
  // Sessions can thus share one policy although each has its own plan state.
  co_return tools::PlanModeSecurity::arc(std::move(built), plan_state_);
}

asio::awaitable<void> Turn::keep_interrupted_answer(const StepAnswer& answer) {
  // Keeps the reasoning and text received so far. Tool calls are left out on purpose of this path:
  // none of them has run, and a logged call without a result would leave the conversation
  // incomplete.
  if (answer.text.empty() && answer.reasoning.empty()) co_return;
  std::vector<ContentBlock> blocks;
  push_reasoning_blocks(answer, blocks);
  if (!answer.text.empty()) {
    blocks.push_back(ContentBlock{protocol::message::TextData{answer.text, answer.citations}});
  }
  Message partial = Message::create(Role::kAssistant, std::move(blocks));
  partial.model = model_;
  partial.provider = route_;
  partial.reasoning_effort = effort_;
  // Has to be computed before the message is moved into the log.
  std::vector<protocol::content::ContentBlock> shown = client_blocks(partial.content);
  (void)co_await log_->append_message(std::move(partial));
  emit_value(ev::AssistantMessage{turn_, step_, std::move(shown), model_, route_, effort_,
                                  std::nullopt});
}

asio::awaitable<void> Turn::keep_interrupted_results(
    const std::vector<ToolCall>& calls, std::vector<std::optional<protocol::ToolResultData>> known) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    // A call whose result is already known, such as one with invalid arguments, keeps it; the rest
    // get the standard interruption text and are marked as errors. `known` must have one slot per
    // call, since it is read by index.
    protocol::ToolResultData r =
        known[i] ? std::move(*known[i])
                 : protocol::ToolResultData{c.id, json::Value(),
                                            std::string(derive::kInterruptedToolCallText), true};
    {
      sl::LogEntryType kind = sl::ToolResult{turn_, step_, c.id, r};
      co_await append_ignored(std::move(kind));
    }
    emit_value(ev::ToolResultReceived{turn_, step_, c.id, std::move(r)});
  }
}

// Runs the calls of one answer and logs their results. The order in the log is kept strictly: the
// calls, their results, the results message, changed instructions, and the repeat reminder last.
asio::awaitable<void> Turn::run_tools(
    const std::vector<ToolCall>& calls,
    const std::vector<std::optional<llm::StreamChunk::InvalidArguments>>& invalid) {
  std::vector<CallKey> batch;
  batch.reserve(calls.size());
  // The key is the name plus the serialized arguments, in call order. Repeats are therefore
  // recognized by content, and the call ids, which differ every time, play no part.
  for (const ToolCall& c : calls) batch.emplace_back(c.name, json::to_string(c.arguments));
  // Observed before the tools run, so interrupted batches count as well. The text waits until
  // after the results, as a message between a call and its result would break their pairing.
  std::optional<std::string> advisory =
      repeats_.observe(std::move(batch), config_.agent_loop.repeat_reminder_counts,
                       config_.agent_loop.repeat_reminder_max_args_bytes);

  std::shared_ptr<const security::Security> security = co_await step_security();

  const ToolServices& services = m_.services();
  tools::ToolContext context;
  context.cwd = config_.session.cwd;
  context.source = tools::CallSource::model();
  context.security = security;
  context.fs = services.fs;
  context.shell = services.shell;
  context.web_fetch = services.web_fetch;
  context.web_search = services.web_search;
  context.job_sink = services.job_status_sink;
  context.plan_mode = plan_state_;
  context.todo_sink = std::make_shared<SessionLogTodoSink>(log_);
  context.goal_sink = std::make_shared<SessionLogGoalSink>(log_);
  context.plan_mode_sink = std::make_shared<SessionLogPlanModeSink>(log_);
  context.approval_sink = services.approval_sink;
  context.read_ledger = ledger_;
  context.session_id = log_->session_id();
  context.direct_human_turn = human_;
  // Copying the whole conversation is costly, so it is done only when a call of this step asks for
  // a fork.
  const bool forks = std::any_of(calls.begin(), calls.end(),
                                 [](const ToolCall& c) { return c.name == "subagent_fork"; });
  if (forks) {
    // The conversation so far, as the model had it when it chose to fork:
    // the turn's own messages too, so that a fork made in the first (or
    // only) turn, as in a headless run, starts from what the parent knew.
    context.messages = std::make_shared<const std::vector<Message>>(step_conversation_.to_vector());
  }

  tools::Pipeline pipeline;
  if (services.guards) pipeline.guards = services.guards(ledger_);
  pipeline.hooks = {tools::GoalWrapupHook::arc(), tools::TruncationHook::arc(kToolOutputLimit)};
  pipeline.budget = std::chrono::duration_cast<tools::Duration>(kDefaultToolBudget);
  // In code mode the pipeline sees just the tools the model may call directly, while the guards,
  // hooks and budget are the same in both modes.
  pipeline.registry = direct_view_ ? *direct_view_ : registry_;
  pipeline.security = security;
  std::optional<CodeModeViews> views;
  if (code_mode_) {
    // The phase needs both registries to tell a script-only tool, which is in the full set but not
    // in the direct one, from a tool that doesn't exist.
    views.emplace(CodeModeViews{*direct_view_, registry_, {}});
    for (const code_protocol::ManifestEntry& e : code_mode_->manifest) {
      views->script_idents.emplace(e.tool, e.ident);
    }
  }

  // Calls whose arguments were not JSON are answered, not run.
  std::vector<std::optional<protocol::ToolResultData>> refused(calls.size());
  std::vector<ToolCall> runnable;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    // The index is checked against the size first, so a shorter list of invalid arguments simply
    // means that the remaining calls are fine.
    const auto* bad = i < invalid.size() && invalid[i] ? &*invalid[i] : nullptr;
    {
      std::optional<std::string> text;
      if (bad) text = bad->text;
      // All calls are logged before the first one runs, so a stop in the middle finds them on
      // record. Arguments that could not be parsed are kept as the raw text the model sent.
      sl::LogEntryType kind = sl::ToolCall{turn_, step_, c.id, c.name, c.arguments, std::move(text)};
      co_await append_ignored(std::move(kind));
    }
    emit_value(ev::ToolCallRequested{turn_, step_, c});
    if (bad) {
      refused[i] = invalid_arguments_result(c, *bad);
    } else {
      runnable.push_back(c);
    }
  }

  // The limit for this phase; `run_tool_phase` takes 0 as 1.
  const std::size_t pool = static_cast<std::size_t>(config_.tool_system.parallel_pool_size);
  std::vector<protocol::ToolResultData> ran;
  std::exception_ptr stopped;
  // The same pattern as around the model call: the handler remembers the abort, and the awaits
  // that log the results follow outside it.
  try {
    std::vector<protocol::ToolResultData> r =
        co_await run_tool_phase(runnable, pipeline, context, pool, views);
    ran = std::move(r);
  } catch (const boost::system::system_error& e) {
    if (!is_abort(e)) throw;
    stopped = std::current_exception();
  }
  const asio::cancellation_state after_tools = co_await asio::this_coro::cancellation_state;
  if (stopped || after_tools.cancelled() != asio::cancellation_type::none) {
    // Stopped while tools ran: every call of the step gets its result in
    // the log, so the conversation reads whole when it is resumed.
    co_await asio::this_coro::reset_cancellation_state();
    co_await keep_interrupted_results(calls, std::move(refused));
    rethrow_abort(stopped);
  }
  std::vector<protocol::ToolResultData> results;
  results.reserve(calls.size());
  // Merges refused and run calls back into call order. `next` moves only when a run result is
  // used: for calls A, B, C with B refused, `ran` holds A and C, so i = 0 takes ran[0], i = 1 the
  // refusal and i = 2 takes ran[1].
  for (std::size_t i = 0, next = 0; i < calls.size(); ++i) {
    results.push_back(refused[i] ? std::move(*refused[i]) : std::move(ran[next++]));
  }

  std::vector<ContentBlock> blocks;
  blocks.reserve(results.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A reference into `results`: the log and the event take copies, and the move into the message
    // block has to stay last, as the error flag is still read before it.
    protocol::ToolResultData& r = results[i];
    {
      sl::LogEntryType kind = sl::ToolResult{turn_, step_, calls[i].id, r};
      co_await append_ignored(std::move(kind));
    }
    emit_value(ev::ToolResultReceived{turn_, step_, calls[i].id, r});
    const std::string& name = calls[i].name;
    // Only a successful file call with a string path is noted. A failed one changed and showed
    // nothing, so it gives no reason to look for instructions near that file.
    if (!r.is_error && (name == "read" || name == "write" || name == "edit") &&
        calls[i].arguments.is_object()) {
      const json::Value* path = calls[i].arguments.as_object().find("file_path");
      if (path && path->is_string()) {
        // The file the tool acted on, spelled as the tool read it.
        auto acted = security::tool_path(path->as_string(), std::nullopt);
        if (acted && !acted->text.empty()) touched_.emplace_back(acted->text);
      }
    }
    blocks.push_back(ContentBlock{std::move(r)});
  }
  if (!blocks.empty()) {
    // All results go into one user message, in call order, directly after the assistant message
    // that made the calls.
    Message results_message = Message::create(Role::kUser, std::move(blocks));
    sl::LogEntryType kind = sl::Message{turn_, step_, std::move(results_message)};
    co_await append_ignored(std::move(kind));
  }
  // Comes after the results message, because it may append messages of its own, which must not
  // stand between the calls and their results.
  co_await refresh_instructions(touched_, /*baseline=*/false);
  touched_.clear();

  if (advisory) {
    Message m = Message::create(Role::kUser, {ContentBlock::text(std::move(*advisory))});
    m.source = protocol::source::MessageSource{protocol::source::RepeatToolReminder{repeats_.count()}};
    co_await append_logged(std::move(m));
    BRELM_WARN(kTarget, "identical tool-call batch repeated \u2014 advisory reminder injected (A2)",
               {{"turn", turn_}, {"step", step_}, {"repeat_count", repeats_.count()}});
  }
}

// ---- endings ----------------------------------------------------------------------------

void Turn::tell_title(bool answered) {
  // Empty when no title task was started or when it has been told already. The reset after sending
  // makes the first answer the one that counts, so a failure after the first output doesn't revoke
  // it.
  if (!title_answer_) return;
  (void)title_answer_->send(answered);  // a task that went away needs no answer
  title_answer_.reset();
}

asio::awaitable<void> Turn::end_with(EndingRecord record) {
  tell_title(false);  // a no-op once the model has answered
  emit_value(ev::StepFailed{record.code, record.message});
  {
    sl::LogEntryType kind = sl::StepError{turn_, step_, record.code, record.message, record.failure,
                                        record.http_status};
    co_await append_ignored(std::move(kind));
  }
  // Copied out because `end_turn` takes its text by value. The log is closed before TurnEnded is
  // sent, so a client that reacts to the event finds the turn's end already attempted in the log.
  std::string reason = record.reason;
  (void)co_await log_->end_turn(std::move(reason));
  emit_value(ev::TurnEnded{turn_, record.outcome});
}

asio::awaitable<void> Turn::end_stream_error(const llm::LlmError& error, const StepAnswer& answer) {
  if (!answer.text.empty() || !answer.reasoning.empty()) {
    std::vector<ContentBlock> blocks;
    if (!answer.reasoning.empty()) blocks.push_back(reasoning_block(answer));
    std::vector<protocol::content::ContentBlock> shown;
    if (!answer.text.empty()) {
      // The note about the cut goes into the logged text only, where the model reads it in later
      // turns. Clients get the text as it was streamed, and learn of the error from the events
      // that follow.
      std::string noted = answer.text + "\n\n[stream error \u2014 the response was cut off: " +
                          error.message + "]";
      blocks.push_back(ContentBlock{protocol::message::TextData{std::move(noted), answer.citations}});
      shown.push_back(protocol::content::ContentBlock{
          protocol::content::Text{answer.text, answer.citations}});
    }
    Message partial = Message::create(Role::kAssistant, std::move(blocks));
    partial.model = model_;
    partial.provider = route_;
    partial.reasoning_effort = effort_;
    (void)co_await log_->append_message(std::move(partial));
    emit_value(ev::AssistantMessage{turn_, step_, std::move(shown), model_, route_, effort_,
                                    std::nullopt});
  }
  {
    EndingRecord record = ending_record(Ending::kStreamError, 0, &error);
    // The remedy depends on the failure class in the record, so the record has to be made first.
    // It is added to the message and to the turn's outcome, as a client may show either of them.
    const std::string remedy = failure_remedy(m_.llm_registry(), route_, record.failure);
    record.message += remedy;
    record.outcome.error += remedy;
    co_await end_with(std::move(record));
  }
}

// ---- the machine's entry ------------------------------------------------------------------

asio::awaitable<void> TurnMachine::run_turn(protocol::op::Submit prompt,
                                            turn_runner::EventSender events,
                                            turn_runner::SessionLogHandle log,
                                            config::Config config, turn_runner::Inbox inbox) {
  // The turn sits on the heap and is owned by this coroutine's frame. It stays at one address
  // until `run` has finished or the coroutine is destroyed, which its member coroutines and
  // callbacks rely on through `this`.
  auto turn = std::make_unique<Turn>(*this, std::move(prompt), std::move(events), std::move(log),
                                     std::move(config), std::move(inbox));
  co_await turn->run();
}

}  // namespace brelm::agent
