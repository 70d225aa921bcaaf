/*
 * Keeps at most one goal per session in memory and lets a model read, create and update it through
 * three tools. A goal carries a phase and a revision, while a separate armed flag per session is
 * held beside it under its own lock. A change is checked first, then written to the goal log if
 * the context has a sink, then stored, and only then is the armed flag adjusted. Updates name the
 * goal's id and the revision last read, so a caller working from old data is turned away.
 * Creating, editing, pausing and resuming need a direct human turn; completing and blocking do
 * not.
 */
#include "agent_tools/goals.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/utf8.h"
#include "tools/catalog.h"
#include "tools/pipeline.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::Goal;
using tools::ToolError;

// Used when create_goal gets no usable max_goal_rounds.
constexpr std::uint64_t kDefaultMaxRounds = 256;

// The three switches in UpdateGoalTool::handle list every action and have no default, so a new
// action needs a case in each of them and a word in parse_action.
enum class Action { kEdit, kPause, kResume, kComplete, kBlocked };

// Matches the exact lower-case word, so "Pause" gives nullopt and the caller refuses it.
std::optional<Action> parse_action(std::string_view word) {
  if (word == "edit") return Action::kEdit;
  if (word == "pause") return Action::kPause;
  if (word == "resume") return Action::kResume;
  if (word == "complete") return Action::kComplete;
  if (word == "blocked") return Action::kBlocked;
  return std::nullopt;
}

// The refusal the model reads when its caller may not do this.
tools::ToolOutput authority_refusal(std::string reason) {
  // The denial is built for an empty ToolCall because only its canonical value is kept. The
  // refusal goes back as a ToolOutput with its flag set to true, where the success paths pass
  // false, and not as a ToolError.
  tools::ToolResultData denial =
      tools::denial_result(tools::ToolCall{}, std::move(reason), "goal_authority");
  return tools::ToolOutput{denial.canonical.get(), true};
}

// A string member that is not blank; the text as written.
std::optional<std::string> given_text(const Value& arguments, std::string_view key) {
  // Missing, non-string and blank values all give nullopt. In update_goal a blocked_reason of "  "
  // sent with complete therefore counts as not given and is no error, while the same value sent
  // with blocked is refused as missing.
  const Value* v = arguments.find(key);
  if (!v || !v->is_string() || base::trim_white_space(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

// A value of the wrong type counts as absent, not as an error: with max_goal_rounds "50" as a
// string, create_goal falls back to its default, and an edit that has no objective either is
// refused. Zero is a valid count and is returned as given.
std::optional<std::uint64_t> given_count(const Value& arguments, std::string_view key) {
  const Value* v = arguments.find(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

bool one_of(std::string_view phase, std::initializer_list<std::string_view> phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

}  // namespace

// ---- the store --------------------------------------------------------------------------

std::optional<Goal> InMemoryGoalStore::get(const base::Uuid& session) const {
  // Readers share the lock and get a copy, so the result stays usable after the lock is gone but
  // may be out of date by then. Writers go through compare_and_set for that reason.
  std::shared_lock lock(goals_mu_);
  auto it = goals_.find(session);
  if (it == goals_.end()) return std::nullopt;
  return it->second;
}

// The phase alone decides here; the armed flag is not consulted, so an active goal of a disarmed
// session is returned too.
std::optional<Goal> InMemoryGoalStore::get_active(const base::Uuid& session) const {
  std::shared_lock lock(goals_mu_);
  auto it = goals_.find(session);
  if (it == goals_.end() || it->second.phase != "active") return std::nullopt;
  return it->second;
}

void InMemoryGoalStore::set(const base::Uuid& session, std::optional<Goal> goal) {
  // The empty case is handed over before goals_mu_ is taken, because clear locks the same mutex
  // and it cannot be locked twice by one thread.
  if (!goal) {
    clear(session);
    return;
  }
  std::unique_lock lock(goals_mu_);
  // Replaces whatever goal is there without looking at its revision, and leaves the armed flag
  // alone.
  goals_.insert_or_assign(session, std::move(*goal));
}

// Check and write happen under one exclusive lock, so of two callers that both read revision 3
// only the first succeeds. The store does not raise the revision itself: `goal` must already carry
// a new one, or the second caller's check would still match.
bool InMemoryGoalStore::compare_and_set(const base::Uuid& session,
                                        std::uint64_t expected_revision, Goal goal) {
  std::unique_lock lock(goals_mu_);
  auto it = goals_.find(session);
  if (it == goals_.end() || it->second.revision != expected_revision) return false;
  it->second = std::move(goal);
  return true;
}

// Counts a round only while the goal is active and reports whether it did. The revision stays as
// it is, so a revision the model read before the round began is still accepted by update_goal.
bool InMemoryGoalStore::increment_rounds(const base::Uuid& session) {
  std::unique_lock lock(goals_mu_);
  auto it = goals_.find(session);
  if (it == goals_.end() || it->second.phase != "active") return false;
  ++it->second.rounds_started;
  return true;
}

// The flag is kept per session and not per goal: no check is made that a goal exists, and arming
// twice is the same as arming once.
void InMemoryGoalStore::arm(const base::Uuid& session) {
  std::unique_lock lock(armed_mu_);
  armed_.insert(session);
}

void InMemoryGoalStore::disarm(const base::Uuid& session) {
  std::unique_lock lock(armed_mu_);
  armed_.erase(session);
}

bool InMemoryGoalStore::is_armed(const base::Uuid& session) const {
  std::shared_lock lock(armed_mu_);
  return armed_.contains(session);
}

void InMemoryGoalStore::clear(const base::Uuid& session) {
  {
    // The inner scope releases goals_mu_ before disarm takes armed_mu_. No method of the store
    // holds both locks at once, so there is no lock order to respect. Disarming also keeps a later
    // goal of this session from inheriting the flag.
    std::unique_lock lock(goals_mu_);
    goals_.erase(session);
  }
  disarm(session);
}

// The armed flag is passed in because Goal does not hold it; callers read it from the store or
// know it from what they just did.
json::Value goal_json(const Goal& goal, bool armed) {
  Object out{{"id", Value(goal.id.to_string())},
             {"revision", Value(goal.revision)},
             {"objective", Value(goal.objective)},
             {"phase", Value(goal.phase)},
             {"rounds_started", Value(goal.rounds_started)},
             {"max_rounds", Value(goal.max_rounds)},
             {"activation", Value(armed ? "armed" : "disarmed")}};
  // The member is left out altogether when there is no reason, so a reader must test for its
  // presence.
  if (goal.blocker_reason) out.insert_or_assign("blocker_reason", Value(*goal.blocker_reason));
  return Value(std::move(out));
}

// ---- get_goal ---------------------------------------------------------------------------

tools::ToolSpec GetGoalTool::spec() const { return tools::catalog::get_goal(); }

asio::awaitable<tools::ToolResult> GetGoalTool::handle(const json::Value&,
                                                       const tools::ToolContext& context) {
  if (!context.session_id) co_return base::Fail(ToolError::failed("get_goal", "no active session"));
  const std::optional<Goal> goal = store_->get(*context.session_id);
  // Having no goal is a normal answer, not a failure. The shapes differ: here the object has a
  // single "goal" member, while an existing goal is returned with its fields at the top level.
  if (!goal) co_return tools::ToolOutput{Value(Object{{"goal", Value()}}), false};
  co_return tools::ToolOutput{goal_json(*goal, store_->is_armed(*context.session_id)), false};
}

// ---- create_goal ------------------------------------------------------------------------

tools::ToolSpec CreateGoalTool::spec() const { return tools::catalog::create_goal(); }

asio::awaitable<tools::ToolResult> CreateGoalTool::handle(const json::Value& arguments,
                                                          const tools::ToolContext& context) {
  auto fail = [](std::string message) {
    return tools::ToolResult(base::Fail(ToolError::failed("create_goal", std::move(message))));
  };
  // Authority is checked before the arguments and the store, so a subagent gets this refusal
  // whatever else is wrong with its call.
  if (!context.direct_human_turn) {
    co_return authority_refusal(
        "create_goal requires a direct human top-level turn -- subagents and automated "
        "continuations cannot create goals");
  }
  if (!context.session_id) co_return fail("no active session");
  const base::Uuid session = *context.session_id;
  const Value* objective = arguments.find("objective");
  if (!arguments.is_object() || arguments.as_object().empty() || !objective ||
      !objective->is_string()) {
    co_return fail("objective is required");
  }
  const std::uint64_t max_rounds =
      given_count(arguments, "max_goal_rounds").value_or(kDefaultMaxRounds);
  // A completed or paused goal may be replaced; an active or blocked one stands in the way and has
  // to change phase first.
  if (std::optional<Goal> existing = store_->get(session);
      existing && !one_of(existing->phase, {"completed", "paused"})) {
    co_return fail(fmt::format(
        "goal \"{}\" already exists with phase \"{}\" -- complete or pause it before creating a "
        "new goal",
        existing->id.to_string(), existing->phase));
  }
  Goal goal;
  goal.id = base::Uuid::new_v4();
  // Each new goal starts again at revision 1, and update_goal compares the id as well, so a
  // revision remembered from an earlier goal is not enough to change this one.
  goal.revision = 1;
  goal.objective = objective->as_string();
  goal.phase = "active";
  goal.rounds_started = 0;
  goal.max_rounds = max_rounds;
  // The log comes first: if the append fails, the store still holds what it held before and the
  // model is told that nothing was created.
  if (context.goal_sink) {
    tools::SinkResult logged = co_await context.goal_sink->create(goal);
    if (!logged) co_return fail("failed to append goal create to log: " + logged.error());
  }
  store_->set(session, goal);
  // Storing a goal does not arm the session, so this is a separate step. It comes after set so
  // that the flag is not raised before the new goal is in place.
  store_->arm(session);
  co_return tools::ToolOutput{goal_json(goal, true), false};
}

// ---- update_goal ------------------------------------------------------------------------

tools::ToolSpec UpdateGoalTool::spec() const { return tools::catalog::update_goal(); }

asio::awaitable<tools::ToolResult> UpdateGoalTool::handle(const json::Value& arguments,
                                                          const tools::ToolContext& context) {
  auto fail = [](std::string message) {
    return tools::ToolResult(base::Fail(ToolError::failed("update_goal", std::move(message))));
  };
  const Value* action_value = arguments.find("action");
  if (!action_value || !action_value->is_string()) co_return fail("action is required");
  const std::string& word = action_value->as_string();
  // An unknown action would change nothing but the revision.
  const std::optional<Action> parsed = parse_action(word);
  if (!parsed) co_return fail("action must be one of edit/pause/resume/complete/blocked");
  const Action action = *parsed;
  const bool human = context.direct_human_turn;
  // Completing and blocking are left open to subagents and automated continuations, so that a run
  // can end its own goal; blocking has a further condition for them below.
  if (!human && (action == Action::kEdit || action == Action::kPause || action == Action::kResume)) {
    co_return authority_refusal(fmt::format(
        "update_goal {0} requires a direct human top-level turn -- subagents and automated "
        "continuations cannot {0} goals",
        word));
  }
  const Value* goal_id = arguments.find("goal_id");
  if (!goal_id || !goal_id->is_string()) co_return fail("goal_id is required");
  const std::optional<std::uint64_t> revision = given_count(arguments, "revision");
  if (!revision) co_return fail("revision is required");
  if (!context.session_id) co_return fail("no active session");
  const base::Uuid session = *context.session_id;

  const std::optional<std::string> objective = given_text(arguments, "objective");
  const std::optional<std::string> blocked_reason = given_text(arguments, "blocked_reason");
  const std::optional<std::uint64_t> cap = given_count(arguments, "max_goal_rounds");
  // Members that do not belong to the action are refused instead of ignored, so the model never
  // takes a dropped change for an applied one. All of this is settled before the store is read.
  if (action == Action::kEdit) {
    if (blocked_reason) co_return fail("blocked_reason is valid only with action blocked");
    if (!objective && !cap) co_return fail("goal edit requires objective and/or max_goal_rounds");
  } else {
    if (objective || cap) {
      co_return fail("objective and max_goal_rounds are valid only with action edit");
    }
    if (action == Action::kBlocked && !blocked_reason) {
      co_return fail("blocked_reason is required with action blocked");
    }
    if (action != Action::kBlocked && blocked_reason) {
      co_return fail("blocked_reason is valid only with action blocked");
    }
  }

  const std::optional<Goal> stored = store_->get(session);
  if (!stored) co_return fail("no active goal");
  const std::string id = stored->id.to_string();
  if (id != goal_id->as_string()) {
    co_return fail(fmt::format("goal_id mismatch: provided '{}' does not match active goal '{}'",
                               goal_id->as_string(), id));
  }
  // This early check spares the log a record that is bound to fail and can name both revisions. It
  // does not replace compare_and_set below, since the goal can still change while the log is being
  // written.
  if (stored->revision != *revision) {
    co_return fail(fmt::format(
        "revision mismatch: provided {} but current revision is {} (the goal was updated since "
        "you last read it \u2014 call get_goal and retry)",
        *revision, stored->revision));
  }
  // Refers into the local copy, so it keeps the phase these checks began with even if the store
  // changes.
  const std::string& phase = stored->phase;
  auto phase_error = [&](std::string_view expected) {
    return fail(fmt::format("cannot {} goal \"{}\" from phase \"{}\"; expected {}", word, id,
                            phase, expected));
  };
  constexpr std::string_view kSettable = "active, paused, or blocked";
  switch (action) {
    case Action::kResume:
      // An active goal whose session is disarmed passes this test, and resuming it then serves to
      // arm the session again.
      if (phase == "active" && store_->is_armed(session)) {
        co_return fail(
            fmt::format("goal \"{}\" is already active and armed -- nothing to resume", id));
      }
      if (!one_of(phase, {"active", "paused", "blocked"})) co_return phase_error(kSettable);
      // With 256 of 256 rounds started a resume is refused; after an edit raises the cap to 300 it
      // goes through, as 256 is below 300.
      if (stored->rounds_started >= stored->max_rounds) {
        co_return fail(fmt::format(
            "resume rejected: goal exhausted {} goal rounds; increase max_goal_rounds via edit "
            "before resuming",
            stored->max_rounds));
      }
      break;
    case Action::kBlocked:
      // With a minimum of 3, an automated turn is refused at 2 started rounds and accepted at 3. A
      // human may block at once.
      if (!human && stored->rounds_started < store_->blocked_min_rounds()) {
        co_return fail(fmt::format(
            "blocked requires at least {} consecutive goal rounds; current round is {}",
            store_->blocked_min_rounds(), stored->rounds_started));
      }
      if (phase != "active") co_return phase_error("active");
      break;
    case Action::kComplete:
      if (!one_of(phase, {"active", "paused", "blocked"})) co_return phase_error(kSettable);
      break;
    case Action::kPause:
      if (phase != "active") co_return phase_error("active");
      break;
    // An edit is accepted in every phase and leaves the phase as it was.
    case Action::kEdit:
      break;
  }

  // Changes are made to a copy, so any refusal below leaves the stored goal untouched, even when
  // the new objective has already been put into the copy.
  Goal next = *stored;
  next.revision = stored->revision + 1;
  switch (action) {
    case Action::kPause:
      next.phase = "paused";
      break;
    case Action::kResume:
      next.phase = "active";
      break;
    case Action::kComplete:
      next.phase = "completed";
      break;
    case Action::kBlocked:
      next.phase = "blocked";
      next.blocker_reason = blocked_reason;
      break;
    case Action::kEdit:
      if (objective) next.objective = *objective;
      if (cap) {
        // With 10 rounds started a cap of 9 is refused and 10 is accepted, though a goal at 10 of
        // 10 cannot be resumed until the cap is raised.
        if (*cap < stored->rounds_started) {
          co_return fail(fmt::format(
              "max_goal_rounds ({}) cannot be below rounds already started ({})", *cap,
              stored->rounds_started));
        }
        next.max_rounds = *cap;
      }
      break;
  }

  if (context.goal_sink) {
    tools::SinkResult logged = co_await context.goal_sink->update(next);
    if (!logged) co_return fail("failed to append goal update to log: " + logged.error());
  }
  // The goal may have changed during the wait for the log. Say revision 3 was read and 4 was
  // logged, but another update stored its own 4 first: the store finds 4 instead of 3 and refuses.
  // The goal now in the store is then logged again, so that the record just written is not the
  // last word. The outcome of that append is dropped, because the call fails either way.
  if (!store_->compare_and_set(session, *revision, next)) {
    const std::optional<Goal> now = store_->get(session);
    // Cleared meanwhile: nothing was stored, and there is no goal to name.
    if (!now) co_return fail("no active goal");
    // The log's last goal record must match the store again.
    if (context.goal_sink) (void)co_await context.goal_sink->update(*now);
    co_return fail(fmt::format(
        "goal changed while updating (revision moved past {}) \u2014 call get_goal and retry",
        *revision));
  }
  // The flag moves only after the new goal is stored, so an update that lost the race neither arms
  // nor disarms the session. An edit keeps the flag as it is, which is why the reply reads it back
  // from the store.
  switch (action) {
    case Action::kResume:
      store_->arm(session);
      break;
    case Action::kPause:
    case Action::kComplete:
    case Action::kBlocked:
      store_->disarm(session);
      break;
    case Action::kEdit:
      break;
  }
  co_return tools::ToolOutput{goal_json(next, store_->is_armed(session)), false};
}

}  // namespace brelm::agent_tools
