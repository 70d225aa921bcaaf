// TurnMachine: the turn engine of the process. Built once by the service
// graph from the process-wide services and shared by every live session;
// each session actor runs its turns through it, one turn per session at a
// time.
//
// Besides the shared services it keeps, per session (keyed by the session
// id in its hyphenated lower-case form), what must outlive one turn: the
// plan-mode state, the read-before-write ledger, the instruction-file
// versions already shown to the model, the prompt size the provider last
// reported, the running title task, the mark that the session was told
// code mode is unavailable, the pool that bounds its code cells' tool
// calls, and the security policy of its last tool step (kept while what it
// was built from stays the same: building it resolves the protected
// locations on disk). purge_session() drops all of it.
//
// Construction: the constructor, then the with_*() setters, then
// std::make_shared (or move into a shared handle) before the first turn;
// after that only the lock-protected values change (system prompt, server
// tools, code-mode settings) and the per-session maps.
//
// Thread-safety: after construction every member may be called from any
// task at any time. No lock is held across a suspension point.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/session_map.h"
#include "async/timer.h"
#include "async/watch.h"
#include "base/clock.h"
#include "prompt/registry.h"
#include "protocol/session.h"
#include "routes/default_model.h"
#include "routes/registry.h"
#include "tools/agent_services.h"
#include "tools/registry.h"
#include "turn_runner/turn_runner.h"

// Named here only; the machine's sources and its users that reach into
// these types include their headers (the title tasks and instruction
// states are held by pointer so that the header stays light for the
// service graph, which only builds the machine).
namespace brelm::async {
class BlockingPool;
class Semaphore;
}
namespace brelm::code_protocol {
class CodeRuntime;
}
namespace brelm::config {
struct CodeModeConfig;
}
namespace brelm::llm {
struct ServerTool;
}
namespace brelm::prompt {
class CompactionEngine;
class InstructionFs;
}
namespace brelm::tools {
class ApprovalSink;
class FsBackend;
class Guard;
class JobRegistry;
class JobStatusSink;
class ProjectToolSource;
class ReadLedger;
class ShellBackend;
class WebFetchBackend;
class WebSearchBackend;
}  // namespace brelm::tools

namespace brelm::agent {

class InstructionStates;
struct SessionSecurity;
class TitleTasks;

// The tool back-ends the service graph assembles; every handle may be null.
struct ToolServices {
  std::shared_ptr<tools::FsBackend> fs;
  std::shared_ptr<tools::ShellBackend> shell;
  std::shared_ptr<tools::WebFetchBackend> web_fetch;
  std::shared_ptr<tools::WebSearchBackend> web_search;
  std::shared_ptr<tools::JobRegistry> jobs;
  std::shared_ptr<tools::UserQuestionSink> questions;
  std::shared_ptr<tools::SkillCatalogBackend> skills;
  std::shared_ptr<void> extra;
  std::shared_ptr<tools::TodoStore> todo_store;
  std::shared_ptr<tools::GoalStore> goal_store;
  std::shared_ptr<tools::SubagentSpawner> subagents;
  std::shared_ptr<tools::ApprovalSink> approval_sink;
  std::shared_ptr<tools::JobStatusSink> job_status_sink;
  // The guards every call of a session passes, built over the session's
  // read-before-write ledger (the file tools' guard). Empty: no guards.
  std::function<std::vector<std::shared_ptr<tools::Guard>>(std::shared_ptr<tools::ReadLedger>)>
      guards;
};

// The window of a model whose limits cannot be resolved.
inline constexpr uint32_t kDefaultContextWindow = 262144;
// Post-hooks cut tool output above this many bytes.
inline constexpr std::size_t kToolOutputLimit = 100000;
// A call's time budget unless its tool asks for more.
inline constexpr std::chrono::seconds kDefaultToolBudget{120};

class TurnMachine final : public turn_runner::TurnRunner {
 public:
  struct Parts {
    std::shared_ptr<const routes::LlmRegistry> llm_registry;
    tools::ToolRegistry tools;
    ToolServices services;
    uint32_t default_context_window = kDefaultContextWindow;
    std::shared_ptr<prompt::CompactionEngine> compaction;  // null: never compacts
    prompt::SystemPrompt system_prompt{prompt::SystemPromptConfig{}};
    std::shared_ptr<prompt::InstructionFs> instruction_fs;
    // What a session that chose no model gets, read as each of its turns
    // starts (the server replaces it as routes come and go). Null: none.
    std::shared_ptr<const routes::default_model::DefaultModelCell> default_model;
    async::BlockingPool* blocking = nullptr;  // outlives the machine; for path resolution
    boost::asio::any_io_executor executor;    // where title tasks run
    std::shared_ptr<const base::Clock> clock = base::real_clock();
    // What the wait for a session's title is bounded on.
    std::shared_ptr<async::Timer> timer = async::real_timer();
  };

  explicit TurnMachine(Parts parts);
  ~TurnMachine() override;
  TurnMachine(const TurnMachine&) = delete;
  TurnMachine& operator=(const TurnMachine&) = delete;

  TurnMachine& with_retitle_every_prompt(bool flag);
  TurnMachine& with_server_tools(std::vector<llm::ServerTool> tools);
  TurnMachine& with_project_tool_source(std::shared_ptr<tools::ProjectToolSource> source);
  TurnMachine& with_user_instructions_path(std::filesystem::path path);
  TurnMachine& with_code_mode_config(std::shared_ptr<config::CodeModeConfig> settings,
                                     std::shared_ptr<std::shared_mutex> lock);
  // What runs the cells of code-mode turns; without one, such turns run
  // with native tools. Replaces any runtime set before.
  TurnMachine& with_code_runtime(std::shared_ptr<code_protocol::CodeRuntime> runtime);
  // The system prompt is not final until `ready` holds true (or its sender
  // is gone): a turn waits for that before it takes the prompt, and so
  // before any request or tool call. Without it the prompt is final.
  TurnMachine& with_system_prompt_ready(async::WatchReceiver<bool> ready);
  // The default model is not settled until `settled` holds true (or its
  // sender is gone): a turn that finds no model to use waits for that,
  // then reads the default again, before it fails for want of one.
  TurnMachine& with_default_model_settled(async::WatchReceiver<bool> settled);

  // TurnRunner. run_turn writes every record to `log` and every event to
  // `events`; it never fails.
  boost::asio::awaitable<void> run_turn(protocol::op::Submit prompt,
                                        turn_runner::EventSender events,
                                        turn_runner::SessionLogHandle log, config::Config config,
                                        turn_runner::Inbox inbox) override;
  void purge_session(std::string_view session_id) override;
  void set_plan_mode(std::string_view session_id, bool active) override;
  boost::asio::awaitable<void> refresh_session_title(turn_runner::EventSender events,
                                                     turn_runner::SessionLogHandle log) override;
  void abort_session_title(std::string_view session_id) override;
  boost::asio::awaitable<bool> session_title_settled(std::string session_id,
                                                     std::chrono::milliseconds bound) override;

  // Later turns use `prompt`; running turns keep their copy.
  void replace_system_prompt(prompt::SystemPrompt prompt);
  // Replaces the provider-side tools of later requests in place.
  void set_server_tools(std::vector<llm::ServerTool> tools);

  // Read access for the pieces of a turn.
  const routes::LlmRegistry& llm_registry() const { return *parts_.llm_registry; }
  const ToolServices& services() const { return parts_.services; }
  // The default in force now; empty without one.
  protocol::ModelSelection default_model() const;
  // Completes once the default model is settled (with_default_model_settled).
  boost::asio::awaitable<void> default_model_settled() const;
  const base::Clock& clock() const { return *parts_.clock; }
  bool retitle_every_prompt() const { return retitle_every_prompt_; }
  prompt::SystemPrompt system_prompt_copy() const;
  // Completes once the system prompt is final (with_system_prompt_ready).
  boost::asio::awaitable<void> system_prompt_final() const;
  std::vector<llm::ServerTool> server_tools() const;

  // Per-session state, get-or-create.
  std::shared_ptr<tools::PlanModeState> plan_mode_state(std::string_view session_id, bool initial);
  std::shared_ptr<tools::ReadLedger> observations(std::string_view session_id);
  std::optional<uint32_t> token_estimate(std::string_view session_id) const;
  void set_token_estimate(std::string_view session_id, std::optional<uint32_t> size);
  bool has_plan_mode_state(std::string_view session_id) const;

 private:
  friend class Turn;

  Parts parts_;
  mutable std::shared_mutex prompt_mu_;  // guards parts_.system_prompt
  std::shared_ptr<tools::ProjectToolSource> project_tools_;
  std::optional<std::filesystem::path> user_instructions_path_;
  mutable std::shared_mutex server_tools_mu_;
  std::shared_ptr<std::vector<llm::ServerTool>> server_tools_;
  std::shared_ptr<config::CodeModeConfig> code_mode_config_;
  std::shared_ptr<std::shared_mutex> code_mode_mu_;
  bool retitle_every_prompt_ = false;
  std::optional<async::WatchReceiver<bool>> prompt_ready_;
  std::optional<async::WatchReceiver<bool>> default_settled_;

  SessionMap<std::shared_ptr<tools::PlanModeState>> plan_modes_;
  SessionMap<std::shared_ptr<tools::ReadLedger>> observations_;
  std::unique_ptr<InstructionStates> instruction_states_;
  SessionMap<uint32_t> token_estimates_;
  std::unique_ptr<TitleTasks> titles_;
  SessionMap<bool> code_mode_fallback_notified_;
  // The operator has been warned that code mode fell back (once per
  // process until it works again: every session of a run falls back for
  // the same reason).
  std::atomic<bool> code_mode_fallback_warned_ = false;
  SessionMap<std::shared_ptr<const SessionSecurity>> securities_;
  // The securities live sessions use, for a session whose recipe another
  // one has already built: sessions of one workspace share one (its
  // resolved path lists are tens of kilobytes).
  std::mutex shared_securities_mu_;
  std::vector<std::weak_ptr<const SessionSecurity>> shared_securities_;
  std::shared_ptr<code_protocol::CodeRuntime> code_runtime_;
  // Per session, created by its first code-mode turn.
  SessionMap<std::shared_ptr<async::Semaphore>> exec_pools_;
};

}  // namespace brelm::agent
