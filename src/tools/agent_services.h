// The stores and sinks of the agent-level tools (todo list, goals, plan
// mode, questions, skills, subagents) as the framework names them: the
// built-in registration hands the stores to the tools, and the turn loop
// puts the sinks into each call's context. The agent tools fill in the
// operations; until then these are the seams only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brelm::tools {

// Records todo updates in the session log.
class TodoLogSink {
 public:
  virtual ~TodoLogSink() = default;
};

// Records goal creation and updates in the session log.
class GoalLogSink {
 public:
  virtual ~GoalLogSink() = default;
};

// The session's plan-mode switch.
class PlanModeState {
 public:
  virtual ~PlanModeState() = default;
};

// Records plan-mode changes in the session log.
class PlanModeLogSink {
 public:
  virtual ~PlanModeLogSink() = default;
};

// The shared store of todo lists. Its flag is taken from the settings when
// the store is built and never changes afterwards, so reading it needs no
// lock; it selects the todo_write entry and whether several items may be
// in progress at once.
class TodoStore {
 public:
  virtual ~TodoStore() = default;
  virtual bool allow_parallel_in_progress() const = 0;
};

// The store of the goal tools.
class GoalStore {
 public:
  virtual ~GoalStore() = default;
};

// Where ask_user_question and exit_plan_mode put their questions.
class UserQuestionSink {
 public:
  virtual ~UserQuestionSink() = default;
};

// The skill catalogue of the skill tool.
class SkillCatalogBackend {
 public:
  virtual ~SkillCatalogBackend() = default;
};

// Starts and steers subagents for the subagent tools and ralph.
class SubagentSpawner {
 public:
  virtual ~SubagentSpawner() = default;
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

// The ralph tool's five limits, in this order; the ralph tool gives the
// middle and last ones their meaning.
struct RalphLimits {
  std::uint64_t max_rounds = 256;  // the largest maxRounds accepted
  std::uint64_t limit2 = 16384;
  std::uint64_t limit3 = 16384;
  std::uint64_t total_deadline_secs = 3600;
  std::uint32_t limit5 = 0;
  friend bool operator==(const RalphLimits&, const RalphLimits&) = default;
};

}  // namespace brelm::tools
