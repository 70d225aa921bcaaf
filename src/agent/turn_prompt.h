// The system prompt of one turn and the context messages around it.
//
// The model sees what the session log holds, so the turn delivers its
// system prompt as a logged system-role message and each context (the
// workspace instruction files, the runtime policy, the time, the skill
// catalogue) as a logged user-role message tagged with its source. Each is
// appended only when it differs from what the log still shows the model;
// that is always read back from the log, never cached, so it follows
// restarts, forks, rewinds and compactions.
//
// How the turn machine uses it, in turn order:
//
//   TurnPrompt prompt(registry_copy, inputs, clock);   // copy under the read lock
//   co_await prompt.start(*log, events);               // after turn_start
//   ... append the turn's human messages, launch the title ...
//   co_await inject_instruction_changes(fs, states, user_global, *log, events,
//                                       prompt.workspace_root(), {}, true);
//   co_await prompt.inject_runtime_context(*log, events);
//   each step, before its request is built:
//     co_await prompt.inject_time_context(*log, events, turn, step);
//     co_await prompt.inject_skill_catalog(*log, events,
//                                          co_await skill_catalog_entries(...));
//     step 1: the turn's deferred skill messages, each with append_context_message
//     step 2 on: co_await prompt.refresh_system_prompt(*log, events);
//   after a step whose tool calls ran (results appended):
//     co_await inject_instruction_changes(..., touched_paths, false);
//
// A TurnPrompt belongs to one turn's task and is not shared. Appends that
// fail are dropped: none of these ends a turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/channel.h"
#include "base/clock.h"
#include "prompt/instructions.h"
#include "prompt/registry.h"
#include "protocol/message.h"
#include "protocol/settings.h"
#include "tools/agent_services.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}
namespace brelm::persistence {
class SessionLogStore;  // session_log.h
}
namespace brelm::protocol::event {
struct Event;  // protocol/session.h
}

namespace brelm::agent {

// The session's ordered event sender (SessionChannels::events_in).
using EventSender = async::UnboundedSender<protocol::event::Event>;

inline constexpr std::string_view kStandardPersonaPrefix = "Powered by the {{model}} model.";
inline constexpr std::string_view kStandardPersonaSuffix = "Your working directory is {{cwd}}.";
inline constexpr std::string_view kMinimalPersonaPrefix =
    "You are a helpful software engineer assistant.";
inline constexpr std::string_view kDelegationContextId = "subagent:delegation";
inline constexpr int32_t kDelegationContextOrder = 120;
// A time context is considered again once this much has passed since the
// newest one the model saw.
inline constexpr int64_t kTimeContextIntervalMs = 600'000;

// The reminder of the "plan:policy" section while plan mode is on.
std::string_view plan_mode_reminder();
// The delegation notice of a subagent's turn.
std::string delegation_notice(std::string_view parent_session);
// This machine: os "linux", the machine name of uname ("x86_64",
// "aarch64"), shell "bash". Computed once.
const prompt::PlatformInfo& host_platform();

// What the turn knows when it starts.
struct TurnPromptInputs {
  protocol::AgentMode agent_mode = protocol::AgentMode::kStandard;
  std::optional<std::string> parent_session;  // set for a subagent's turn
  std::optional<std::string> cwd;             // the turn's working directory
  std::optional<std::string> fs_root;         // the file-system backend's root
  protocol::ModelSelection selection;         // the turn's effective model
  protocol::ApprovalPolicy approval_policy = protocol::ApprovalPolicy::kAsk;
  protocol::SandboxMode sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  bool code_mode = false;
  bool server_tools_sent = true;  // the route's API carries provider-side tools
  std::shared_ptr<const tools::PlanModeState> plan_mode;  // null: never in plan mode
  std::optional<std::string> client_time_zone;
};

// Sends MessageAppended carrying the log's current turn and step. The turn
// announces its human messages this way after append_logged.
void announce_message(const persistence::SessionLogStore& log, EventSender& events,
                      protocol::Message message);

// Appends `message` (an append error is dropped) and then, when it is a
// system message or carries a source, sends MessageAppended with the log's
// current turn and step, whether the append succeeded or not.
boost::asio::awaitable<void> append_context_message(persistence::SessionLogStore& log,
                                                    EventSender& events,
                                                    protocol::Message message);

// The skill catalogue of `workspace`, read on `blocking` (on the calling
// thread without one); nullopt without a catalogue or a workspace.
boost::asio::awaitable<std::optional<std::vector<protocol::source::SkillCatalogEntry>>>
skill_catalog_entries(std::shared_ptr<tools::SkillCatalogBackend> catalog,
                      async::BlockingPool* blocking, std::optional<std::string> workspace);

class TurnPrompt {
 public:
  // `registry` is the turn's own copy of the machine's registry; the turn's
  // persona, plan-mode and delegation parts are added to it only.
  TurnPrompt(prompt::SystemPrompt registry, const TurnPromptInputs& inputs,
             std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Renders the prompt and appends it when the log's newest system message
  // differs; reads the time-context baselines (call it before the turn's
  // human messages are appended).
  boost::asio::awaitable<void> start(persistence::SessionLogStore& log, EventSender& events);
  // The runtime-context snapshot, when it differs from the retained one.
  boost::asio::awaitable<void> inject_runtime_context(persistence::SessionLogStore& log,
                                                      EventSender& events);
  // The time context, at most once per kTimeContextIntervalMs.
  boost::asio::awaitable<void> inject_time_context(persistence::SessionLogStore& log,
                                                   EventSender& events, uint64_t turn,
                                                   uint64_t step);
  // The skill catalogue of the workspace (nullopt: the machine has none),
  // when it differs from the retained one.
  boost::asio::awaitable<void> inject_skill_catalog(
      persistence::SessionLogStore& log, EventSender& events,
      std::optional<std::vector<protocol::source::SkillCatalogEntry>> entries);
  // Renders again (steps 2 and later) and appends the prompt when it
  // differs from the turn's current one.
  boost::asio::awaitable<void> refresh_system_prompt(persistence::SessionLogStore& log,
                                                     EventSender& events);

  // The last rendered system prompt of this turn.
  const std::string& current_text() const { return current_text_; }
  const prompt::AssembleContext& assemble_context() const { return ctx_; }
  // Where instruction files and skills are looked up: the turn's cwd, else
  // the file-system backend's root.
  const std::optional<std::string>& workspace_root() const { return workspace_root_; }
  const prompt::SystemPrompt& registry() const { return registry_; }

 private:
  std::string render() const;

  prompt::SystemPrompt registry_;
  prompt::AssembleContext ctx_;
  std::optional<std::string> workspace_root_;
  std::optional<std::string> client_time_zone_;
  std::shared_ptr<const base::Clock> clock_;
  std::string current_text_;
  std::optional<int64_t> log_baseline_ms_;
  std::optional<int64_t> in_turn_baseline_ms_;
  std::optional<int64_t> last_time_sample_ms_;
};

// Per session: what the instruction reconcile last read of each file (an
// optimisation only; what the model saw is always read from the log). The
// turn machine keeps one table for all sessions. Thread-safe.
class InstructionStates {
 public:
  prompt::InstructionVersions get(std::string_view session_id) const;
  void put(std::string session_id, prompt::InstructionVersions versions);
  // Drops a purged session's state.
  void erase(std::string_view session_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, prompt::InstructionVersions> map_;
};

// Reconciles the workspace's instruction files against what the log shows
// and appends the agent-instructions message when something changed: at
// turn start with `baseline` and no touched paths, after a step with the
// paths its read, edit and write calls touched. Nothing happens without a
// workspace root. `user_global` is the user-level AGENTS.md, if any.
boost::asio::awaitable<void> inject_instruction_changes(
    prompt::InstructionFs& fs, InstructionStates& states,
    const std::optional<std::string>& user_global, persistence::SessionLogStore& log,
    EventSender& events, const std::optional<std::string>& workspace_root,
    const std::vector<std::string>& touched, bool baseline);

}  // namespace brelm::agent
