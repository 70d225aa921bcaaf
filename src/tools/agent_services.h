// The stores and sinks of the agent-level tools (todo list, goals, plan
// mode, questions, skills, subagents) as the framework names them: the
// built-in registration hands the stores to the tools, and the turn loop
// puts the sinks into each call's context. The stores are interfaces here;
// the agent tools' component implements them, and the turn loop reaches
// the goal store and the skill catalogue through them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "json/value.h"
#include "protocol/source.h"

namespace brelm::protocol::message {
struct Message;  // message.h
}
namespace brelm::protocol {
using message::Message;
}

namespace brelm::tools {

namespace asio = boost::asio;

// One entry of a session's todo list.
struct TodoItem {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// The long-running goal of a session, whole, as the goal tools hold it.
struct Goal {
  base::Uuid id;
  std::uint64_t revision = 1;
  std::string objective;
  std::string phase;  // "active", "paused", "blocked" or "completed"
  std::uint64_t rounds_started = 0;
  std::uint64_t max_rounds = 256;
  std::optional<std::string> blocker_reason;
  friend bool operator==(const Goal&, const Goal&) = default;
};

// What a log sink answers: nothing, or the text of the log's error, which
// the calling tool decides how to show to the model.
using SinkResult = base::Result<void, std::string>;

// The log sinks: each records one kind of change of a session in its log,
// as a record of its own, after the tool changed its state. The turn loop
// builds them over the session's log and puts them into every call's
// context. Each operation is a lazy awaitable: it reads the argument (which
// must outlive it) only when awaited. The sinks compare nothing: every
// call writes one record. Safe to call from concurrent tool calls.
class TodoLogSink {
 public:
  virtual ~TodoLogSink() = default;
  // The whole list, in order (an empty list included).
  virtual asio::awaitable<SinkResult> append(const std::vector<TodoItem>& items) = 0;
};

class GoalLogSink {
 public:
  virtual ~GoalLogSink() = default;
  virtual asio::awaitable<SinkResult> create(const Goal& goal) = 0;
  virtual asio::awaitable<SinkResult> update(const Goal& goal) = 0;
};

class PlanModeLogSink {
 public:
  virtual ~PlanModeLogSink() = default;
  virtual asio::awaitable<SinkResult> append(bool active) = 0;
};

// The session's plan-mode switch: one flag shared by everyone who holds the
// state (the turn machine, the plan-mode section of the prompt, the
// security wrapper of plan_mode_security.h and the exit tool). A store is
// seen by the next read of every holder; no other memory is ordered by it.
class PlanModeState {
 public:
  explicit PlanModeState(bool active) : active_(active) {}
  static std::shared_ptr<PlanModeState> make(bool active) {
    return std::make_shared<PlanModeState>(active);
  }
  bool active() const { return active_.load(std::memory_order_relaxed); }
  void set_active(bool active) { active_.store(active, std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_;
};

// The shared store of todo lists: the latest list of every session while
// the process runs (the session log keeps the history). Its flag is taken
// from the settings when the store is built and never changes afterwards,
// so reading it needs no lock; it selects the todo_write entry and whether
// several items may be in progress at once. Thread-safe; no operation
// suspends or fails.
class TodoStore {
 public:
  virtual ~TodoStore() = default;
  virtual bool allow_parallel_in_progress() const = 0;
  // Replaces the session's list (an empty list included).
  virtual void set(const base::Uuid& session, std::vector<TodoItem> items) = 0;
  // Forgets the session's list; nothing happens when it has none.
  virtual void clear(const base::Uuid& session) = 0;
};

// The goals of the live sessions, and which sessions are armed: an armed
// session with an active goal is continued by the goal round driver after
// each turn. A session's armed flag is kept apart from its goal. Goals are
// handed out as copies. Thread-safe; no operation suspends or fails.
class GoalStore {
 public:
  virtual ~GoalStore() = default;
  // The rounds a goal must have started before an automated continuation
  // may mark it blocked; fixed at construction.
  virtual std::uint64_t blocked_min_rounds() const = 0;
  virtual std::optional<Goal> get(const base::Uuid& session) const = 0;
  // The goal only while its phase is "active".
  virtual std::optional<Goal> get_active(const base::Uuid& session) const = 0;
  // A goal is stored (armed flag unchanged); none removes the session's
  // goal and then disarms it.
  virtual void set(const base::Uuid& session, std::optional<Goal> goal) = 0;
  // Stores `goal` only when the session has a goal at `expected_revision`;
  // true when stored.
  virtual bool compare_and_set(const base::Uuid& session, std::uint64_t expected_revision,
                               Goal goal) = 0;
  // Counts a started round of an active goal; true when counted.
  virtual bool increment_rounds(const base::Uuid& session) = 0;
  virtual void arm(const base::Uuid& session) = 0;
  virtual void disarm(const base::Uuid& session) = 0;
  virtual bool is_armed(const base::Uuid& session) const = 0;
  // Removes the session's goal, then disarms it.
  virtual void clear(const base::Uuid& session) = 0;
};

// Why a question to the user produced no answer.
struct AskError {
  enum class Kind : std::uint8_t {
    kAborted,    // the asking side gave up or nobody could be reached
    kDismissed,  // the user dismissed the question to speak instead
    kTimedOut,
  };
  Kind kind = Kind::kAborted;
  std::string message;
  friend bool operator==(const AskError&, const AskError&) = default;
};

// The user's answer (any JSON value the client sent), or why none came.
using AskResult = base::Result<json::Value, AskError>;

// Where ask_user_question and exit_plan_mode put their questions. Many
// calls may wait at once; a call waits without a time limit, and dropping
// a waiting call withdraws its question.
class UserQuestionSink {
 public:
  virtual ~UserQuestionSink() = default;
  // `questions` is passed on untouched; `session_id` (hyphenated) names
  // the asking session when there is one.
  virtual asio::awaitable<AskResult> ask(std::optional<std::string> session_id,
                                         json::Value questions) = 0;
};

// A skill as loaded for the model: its instructions with the path tokens
// resolved, and the directory its relative paths refer to (none for a
// built-in skill).
struct LoadedSkill {
  std::string content;
  std::optional<std::filesystem::path> base_dir;
  friend bool operator==(const LoadedSkill&, const LoadedSkill&) = default;
};

// The skills of a workspace: built-in ones, the workspace's own and the
// user's. Every operation looks at the file system (it blocks: async
// callers run it on the blocking pool) and never fails; file-system
// trouble only leaves skills out. Thread-safe.
class SkillCatalogBackend {
 public:
  virtual ~SkillCatalogBackend() = default;
  // The skill named exactly `name`, model-invocable or not.
  virtual std::optional<LoadedSkill> load(std::string_view name,
                                          const std::filesystem::path& workspace) = 0;
  // Every skill's name, ascending.
  virtual std::vector<std::string> names(const std::filesystem::path& workspace) = 0;
  // The model-invocable skills, ascending by name.
  virtual std::vector<protocol::source::SkillCatalogEntry> entries(
      const std::filesystem::path& workspace) = 0;
  // The number of skills, whatever their flags.
  virtual std::size_t reload(const std::filesystem::path& workspace) = 0;
};

// Why a subagent's run ended, as the subagent tools report it.
enum class SubagentStopReason : uint8_t { kCompleted, kAborted, kError, kMaxTokens, kRefusal };

// "completed", "aborted", "error", "max-tokens", "refusal".
constexpr std::string_view stop_reason_text(SubagentStopReason reason) {
  switch (reason) {
    case SubagentStopReason::kCompleted: return "completed";
    case SubagentStopReason::kAborted: return "aborted";
    case SubagentStopReason::kError: return "error";
    case SubagentStopReason::kMaxTokens: return "max-tokens";
    case SubagentStopReason::kRefusal: return "refusal";
  }
  return "completed";
}

// What spawning, forking or awaiting a subagent answers: the child's final
// text (or, for a child left running in the background, a notice naming
// it), the child's agent id when the answer does not wait for the child,
// and why its turn ended.
struct SubagentOutcome {
  std::string result;
  std::optional<std::string> agent_id;
  SubagentStopReason stop_reason = SubagentStopReason::kCompleted;
  friend bool operator==(const SubagentOutcome&, const SubagentOutcome&) = default;
};

// Which agents `list` answers: the caller's direct children, or its whole
// subtree.
enum class AgentListScope : uint8_t { kChildren, kDescendants };

// One row of the agent list.
struct AgentInfo {
  std::string id;  // the child's agent id (its session id)
  std::string label;
  std::optional<std::string> parent;
  std::optional<std::string> last_result;  // the child's last result text, once known
  std::optional<uint32_t> depth;           // delegation depth: 1 for a child of a root session
  bool inactive = false;                   // not working now
  bool continuable = false;                // may be messaged again after its turn
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// How the delegation tools (subagent, subagent_fork) run a child that a
// call sends to the background, and whether a call that leaves
// run_in_background out does. A continuable child stays addressable
// (list_agents, send_message, interrupt_agent) and each of its turns is
// settled back to its parent as a message; otherwise the child is a
// one-shot background job whose result job_output collects.
// `job_notices`: whether the end of a background job (a one-shot child's
// among them) is announced in its session; not in a headless run, which
// stops whatever still runs when its turn ends.
struct DelegationModes {
  bool background_by_default = true;
  bool continuable = true;
  bool job_notices = true;
  friend bool operator==(const DelegationModes&, const DelegationModes&) = default;
};

// Errors of the spawner are one line of text that the tools hand to the
// model unchanged.
template <class T>
using SpawnerResult = base::Result<T, std::string>;

// Starts and steers subagents (child sessions) for the subagent tools and
// ralph. Agent ids are session ids: the lower-case hyphenated text of the
// child's UUID. Callers are named by the id of the session on whose behalf
// they act (a tool passes its context's session id), or not at all; who
// may address whom is the implementation's rule, refused with an error
// text.
//
// Shared by every tool that holds it; every operation may be called from
// any task, concurrently. The asynchronous operations are lazy: they keep
// their arguments and do nothing until first awaited.
class SubagentSpawner {
 public:
  virtual ~SubagentSpawner() = default;

  // Children started by `spawn` begin with a fresh context.
  virtual bool is_fresh() const { return true; }
  // Children can be asked for a structured report.
  virtual bool supports_structured_output() const { return true; }

  // Starts a child session on `prompt`; `description`, when given, is its
  // label. A continuable child runs in the background: the answer comes at
  // once and names it, and each of its later turns is reported to the
  // parent's session. A one-shot child is waited for: the answer is its
  // result, and a waiter that goes away stops the child.
  virtual asio::awaitable<SpawnerResult<SubagentOutcome>> spawn(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::optional<std::string> parent) = 0;
  // As spawn, the child starting from `messages` (the caller's completed
  // turns).
  virtual asio::awaitable<SpawnerResult<SubagentOutcome>> fork(
      std::string prompt, std::optional<std::string> description, bool continuable,
      std::vector<protocol::Message> messages, std::optional<std::string> parent) = 0;
  // Hands `message` to `agent_id` (a continuable direct child of the
  // caller, or the caller's live direct parent); does not wait for an
  // answer.
  virtual asio::awaitable<SpawnerResult<void>> send_message(std::optional<std::string> caller,
                                                            std::string agent_id,
                                                            std::string message) = 0;
  // Asks `agent_id` (a descendant of the caller) to stop its current turn;
  // does not wait for it to stop.
  virtual asio::awaitable<SpawnerResult<void>> interrupt(std::optional<std::string> caller,
                                                         std::string agent_id) = 0;
  // The caller's continuable children (or descendants), sorted by id.
  virtual asio::awaitable<SpawnerResult<std::vector<AgentInfo>>> list(
      AgentListScope scope, std::optional<std::string> caller) = 0;
  // Stops and forgets the direct children of `session_id` (all of them, or
  // only its running one-shot ones); their sessions stay. Never fails.
  virtual asio::awaitable<void> cancel_children_of(std::string session_id) = 0;
  virtual asio::awaitable<void> cancel_foreground_children_of(std::string session_id) = 0;
  // A cancel of `session_id`'s turn reaches its background children too:
  // the running turns of its continuable children are interrupted (they
  // stay, continuable), and those interrupted turns are not settled back
  // into the parent, whose turn the user has just stopped. Answers how
  // many were interrupted. Never fails.
  virtual asio::awaitable<std::size_t> interrupt_background_children_of(std::string session_id) = 0;
  // Records the background job that tracks the child.
  virtual void note_job(std::string_view agent_id, const base::Uuid& job) = 0;
  // Makes sure the child is held and live before the parent messages it.
  virtual asio::awaitable<SpawnerResult<void>> ensure_child_live(std::string parent,
                                                                 std::string agent_id) = 0;
  // Waits for the end of the child's current turn: its text and why it
  // ended.
  virtual asio::awaitable<SpawnerResult<SubagentOutcome>> await_child(std::string agent_id) = 0;
};

// Where read_image puts image bytes. Shared by every session; both
// operations may be called concurrently.
class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  // Keeps `bytes` (the image read from `path`, the path as the call gave
  // it) and answers with a reference to them, or with a message saying why
  // not. `bytes` stays alive until the awaitable has completed.
  virtual boost::asio::awaitable<base::Result<std::string, std::string>> put(
      std::string path, std::string_view bytes) = 0;
  // The largest image, in bytes, the store accepts; stable.
  virtual std::uint64_t max_bytes() const = 0;
};

// The ralph tool's limits: the largest maxRounds accepted, the bytes of
// one round's report as it is handed to the next round, the characters of
// the text the call returns, and the loop's total deadline.
struct RalphLimits {
  std::uint64_t max_rounds = 256;
  std::uint64_t max_handoff_chars = 16384;
  std::uint64_t max_output_chars = 16384;
  std::uint64_t total_deadline_secs = 3600;
  std::uint32_t total_deadline_nanos = 0;
  friend bool operator==(const RalphLimits&, const RalphLimits&) = default;
};

}  // namespace brelm::tools
