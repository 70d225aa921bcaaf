/*
 * Holds the values that turns share and hands them out, each kind with its own protection. The
 * with_*() setters write plain members without a lock, so they have to run before the machine is
 * shared. The system prompt and the server tools can change later, each under its own mutex, and
 * readers leave with a copy. Per-session values sit in tables that do their own locking, and title
 * work is passed on to titles_.
 */
#include "agent/machine.h"

#include "agent/titles.h"
#include "agent/turn_prompt.h"
#include "config/config.h"
#include "llm/request.h"
#include "persistence/session_log.h"
#include "prompt/compaction.h"
#include "tools/read_ledger.h"
#include "turn_runner/inbox.h"

namespace brelm::agent {

// Members are initialised in declaration order and parts_ is declared before titles_, so the
// executor and timer are read from parts_ after the argument was moved into it. server_tools_
// starts as an empty list instead of null because server_tools() and set_server_tools()
// dereference it directly.
TurnMachine::TurnMachine(Parts parts)
    : parts_(std::move(parts)),
      server_tools_(std::make_shared<std::vector<llm::ServerTool>>()),
      instruction_states_(std::make_unique<InstructionStates>()),
      titles_(std::make_unique<TitleTasks>(parts_.executor, parts_.timer)) {}

// Defined here because the header only declares InstructionStates and TitleTasks, and their
// unique_ptrs need the complete types to delete them.
TurnMachine::~TurnMachine() = default;

TurnMachine& TurnMachine::with_retitle_every_prompt(bool flag) {
  retitle_every_prompt_ = flag;
  return *this;
}

TurnMachine& TurnMachine::with_server_tools(std::vector<llm::ServerTool> tools) {
  // Puts a new vector behind the pointer without taking server_tools_mu_; once turns run,
  // set_server_tools() is the call that locks.
  server_tools_ = std::make_shared<std::vector<llm::ServerTool>>(std::move(tools));
  return *this;
}

TurnMachine& TurnMachine::with_project_tool_source(std::shared_ptr<tools::ProjectToolSource> source) {
  project_tools_ = std::move(source);
  return *this;
}

TurnMachine& TurnMachine::with_user_instructions_path(std::filesystem::path path) {
  user_instructions_path_ = std::move(path);
  return *this;
}

TurnMachine& TurnMachine::with_code_mode_config(std::shared_ptr<config::CodeModeConfig> settings,
                                                std::shared_ptr<std::shared_mutex> lock) {
  code_mode_config_ = std::move(settings);
  // A null lock is replaced by a fresh mutex, so code_mode_mu_ is non-null after this call.
  code_mode_mu_ = lock ? std::move(lock) : std::make_shared<std::shared_mutex>();
  return *this;
}

TurnMachine& TurnMachine::with_code_runtime(std::shared_ptr<code_protocol::CodeRuntime> runtime) {
  code_runtime_ = std::move(runtime);
  return *this;
}

TurnMachine& TurnMachine::with_system_prompt_ready(async::WatchReceiver<bool> ready) {
  prompt_ready_ = std::move(ready);
  return *this;
}

namespace {

// Until `gate` holds true or its sender is gone.
boost::asio::awaitable<void> until_true(async::WatchReceiver<bool> gate) {
  for (;;) {
    // Reading the value before the first wait lets a gate that is already true return without
    // suspending. A change does not prove the value true, hence the loop: still false after one
    // change and true after the next means two waits.
    if (gate.get()) co_return;
    const bool more = co_await gate.changed();
    if (!more) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> TurnMachine::system_prompt_final() const {
  if (!prompt_ready_) co_return;
  async::WatchReceiver<bool> ready = *prompt_ready_;  // one receiver per waiter
  co_await until_true(std::move(ready));
}

TurnMachine& TurnMachine::with_default_model_settled(async::WatchReceiver<bool> settled) {
  default_settled_ = std::move(settled);
  return *this;
}

boost::asio::awaitable<void> TurnMachine::default_model_settled() const {
  if (!default_settled_) co_return;
  async::WatchReceiver<bool> settled = *default_settled_;  // one receiver per waiter
  co_await until_true(std::move(settled));
}

protocol::ModelSelection TurnMachine::default_model() const {
  return parts_.default_model ? parts_.default_model->get() : protocol::ModelSelection{};
}

// The tables are cleared one after another, with no lock over the whole. shared_securities_ needs
// no step here, since its weak pointers do not keep a policy alive. Handles already given out stay
// valid for their holders.
void TurnMachine::purge_session(std::string_view session_id) {
  plan_modes_.remove(session_id);
  observations_.remove(session_id);
  instruction_states_->erase(session_id);
  token_estimates_.remove(session_id);
  titles_->forget(session_id);
  code_mode_fallback_notified_.remove(session_id);
  securities_.remove(session_id);
  exec_pools_.remove(session_id);
}

void TurnMachine::set_plan_mode(std::string_view session_id, bool active) {
  std::shared_ptr<tools::PlanModeState> state = plan_modes_.get_or_insert_with(
      session_id, [active] { return tools::PlanModeState::make(active); });
  // Needed when the entry already existed: the lambda above then does not run, and its value is
  // not applied.
  state->set_active(active);
}

void TurnMachine::abort_session_title(std::string_view session_id) {
  titles_->abort(session_id);
}

boost::asio::awaitable<bool> TurnMachine::session_title_settled(std::string session_id,
                                                                std::chrono::milliseconds bound) {
  const bool settled = co_await titles_->settled(std::move(session_id), bound);
  co_return settled;
}

void TurnMachine::replace_system_prompt(prompt::SystemPrompt prompt) {
  std::unique_lock lock(prompt_mu_);
  parts_.system_prompt = std::move(prompt);
}

void TurnMachine::set_server_tools(std::vector<llm::ServerTool> tools) {
  std::unique_lock lock(server_tools_mu_);
  *server_tools_ = std::move(tools);
}

boost::asio::awaitable<void> TurnMachine::refresh_session_title(turn_runner::EventSender events,
                                                               turn_runner::SessionLogHandle log) {
  // The launch is not awaited, so this completes without a title; session_title_settled() is the
  // bounded wait. The default model is read once, at this point.
  launch_title_refresh(*titles_, parts_.llm_registry, std::move(log), std::move(events),
                       default_model(), retitle_every_prompt_);
  co_return;
}

prompt::SystemPrompt TurnMachine::system_prompt_copy() const {
  std::shared_lock lock(prompt_mu_);
  // The returned copy is made before the lock is released, so a concurrent replace_system_prompt()
  // cannot change it halfway.
  return parts_.system_prompt;
}

std::vector<llm::ServerTool> TurnMachine::server_tools() const {
  std::shared_lock lock(server_tools_mu_);
  return *server_tools_;
}

// `initial` counts only when the session has no entry yet. After set_plan_mode(id, true), a call
// with initial = false still returns the active state.
std::shared_ptr<tools::PlanModeState> TurnMachine::plan_mode_state(std::string_view session_id,
                                                                   bool initial) {
  return plan_modes_.get_or_insert_with(
      session_id, [initial] { return tools::PlanModeState::make(initial); });
}

bool TurnMachine::has_plan_mode_state(std::string_view session_id) const {
  return plan_modes_.contains(session_id);
}

std::shared_ptr<tools::ReadLedger> TurnMachine::observations(std::string_view session_id) {
  return observations_.get_or_insert_with(session_id,
                                          [] { return std::make_shared<tools::ReadLedger>(); });
}

std::optional<uint32_t> TurnMachine::token_estimate(std::string_view session_id) const {
  return token_estimates_.get(session_id);
}

void TurnMachine::set_token_estimate(std::string_view session_id, std::optional<uint32_t> size) {
  // Zero is treated like no value, so token_estimate() does not report 0: after 5000 and then 0,
  // the entry is gone and the result is nullopt.
  if (size && *size != 0) {
    token_estimates_.put(session_id, *size);
  } else {
    token_estimates_.remove(session_id);
  }
}

}  // namespace brelm::agent
