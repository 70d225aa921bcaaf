// The fold of todos, goals, usage, step errors, plan mode and the session's
// settings.
#include <gtest/gtest.h>

#include <functional>

#include "derive/test_log.h"
#include "trace/test_support.h"

namespace brelm::trace::bookkeeping_test {
namespace {

using derive::test::LogBuilder;
using namespace test;  // NOLINT
using std::nullopt;
using Strings = std::vector<std::string>;

// The status is passed as free text, so a case can also use one outside the vocabulary.
sl::TodoUpdate todos(std::vector<std::pair<std::string, std::string>> items) {
  sl::TodoUpdate u;
  for (auto& [content, status] : items) u.items.push_back({content, status});
  return u;
}

// One list per update, in log order; an update that changed nothing gives an empty list, not a
// missing one.
std::vector<Strings> todo_changes(const BehaviorModel& m) {
  std::vector<Strings> out;
  for (const TodoChange& c : events_of<TodoChange>(m)) out.push_back(c.changes);
  return out;
}

TEST(FoldBookkeeping, Todos) {
  const LogCase kCases[] = {
      {"equal contents get their own ids, kept by occurrence",
       [](LogBuilder& b) {
         b.add(todos({{"x", "pending"}, {"x", "pending"}, {"x", "pending"}}));
         // Only occurrences 0 and 1 of "x" are left, so t1 and t2 live on and t3 goes, whichever
         // of the three the user had in mind.
         b.add(todos({{"x", "pending"}, {"x", "completed"}}));
       },
       [](const BehaviorModel& m) {
         // t1 keeps its status and is not listed. The rest comes in id order, which puts the
         // change of t2 ahead of the removal of t3.
         EXPECT_EQ(todo_changes(m), (std::vector<Strings>{
                                        {"+t1:pending", "+t2:pending", "+t3:pending"},
                                        {"t2:pending>completed", "-t3"}}));
         const TodoChange last = events_of<TodoChange>(m).back();
         EXPECT_EQ(last.item_count, 2u);
         EXPECT_EQ(last.pending_count, 1u);
         EXPECT_EQ(last.completed_count, 1u);
       }},
      {"a status outside the vocabulary is \"other\" and counted nowhere",
       [](LogBuilder& b) {
         b.add(todos({{"a", "pending"}, {"b", "in_progress"}}));
         b.add(todos({{"a", "blocked"}, {"b", "in_progress"}}));
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(todo_changes(m).back(), (Strings{"t1:pending>other"}));
         const TodoChange last = events_of<TodoChange>(m).back();
         // "a" has become other and counts in none of the three, so "b" alone makes the sum 1,
         // while item_count still includes both.
         EXPECT_EQ(last.pending_count + last.in_progress_count + last.completed_count, 1u);
         EXPECT_EQ(last.item_count, 2u);
       }},
      {"moving an item changes nothing; every update is an event",
       [](LogBuilder& b) {
         b.add(todos({{"a", "pending"}, {"b", "pending"}}));
         // The ids hang on content and occurrence, not on position: "a" is still t1 and "b" still
         // t2, and after sorting by id the list equals the former one.
         b.add(todos({{"b", "pending"}, {"a", "pending"}}), kT0 + 77'000);
       },
       [](const BehaviorModel& m) {
         const auto changes = events_of<TodoChange>(m);
         ASSERT_EQ(changes.size(), 2u);
         EXPECT_TRUE(changes[1].changes.empty());
         EXPECT_EQ(changes[1].updated_at, kT0 + 77'000);
       }},
      {"ten new items are reported in id order, t10 last",
       [](LogBuilder& b) {
         std::vector<std::pair<std::string, std::string>> items;
         for (int i = 1; i <= 10; ++i) items.emplace_back("item " + std::to_string(i), "pending");
         b.add(todos(items));
       },
       [](const BehaviorModel& m) {
         const Strings changes = todo_changes(m).at(0);
         ASSERT_EQ(changes.size(), 10u);
         // The ids are compared as numbers. Ordered as text, t10 would stand between t1 and t2.
         EXPECT_EQ(changes[8], "+t9:pending");
         EXPECT_EQ(changes[9], "+t10:pending");
       }},
      {"an empty list removes all",
       [](LogBuilder& b) {
         // With a turn open, the events take its number 4 directly instead of an assumed one.
         b.add(sl::TurnStart{4});
         b.add(todos({{"a", "completed"}, {"b", "pending"}}));
         b.add(todos({}));
       },
       [](const BehaviorModel& m) {
         // The new list is empty from the start, so the merge runs through the former items and
         // reports each as removed.
         EXPECT_EQ(todo_changes(m).back(), (Strings{"-t1", "-t2"}));
         EXPECT_EQ(events_of<TodoChange>(m).back().item_count, 0u);
         EXPECT_EQ(events_of<TodoChange>(m).back().turn, 4u);
       }},
  };
  run_log_cases(kCases);
}

// The id must be a valid UUID, because the parse result is dereferenced at once. The phase is free
// text, so unknown phases can be passed.
sl::GoalEntry goal(std::string_view id, uint64_t revision, std::string phase) {
  return sl::GoalEntry{*base::parse_uuid(id), revision, "objective", std::move(phase), 0, 5,
                       nullopt};
}

constexpr std::string_view kGoalA = "00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kGoalB = "00000000-0000-4000-8000-00000000000b";

TEST(FoldBookkeeping, Goals) {
  const LogCase kCases[] = {
      {"an update is an event only when its phase label changes",
       [](LogBuilder& b) {
         b.add(sl::GoalCreate{goal(kGoalA, 1, "paused")});
         b.add(sl::GoalUpdate{goal(kGoalA, 2, "paused")});
         // Both "waiting" and "done" reduce to other. This update is thus a change from paused to
         // other, while the next one repeats other and makes no event. With the create and the
         // final "completed" that gives three events.
         b.add(sl::GoalUpdate{goal(kGoalA, 3, "waiting")});
         b.add(sl::GoalUpdate{goal(kGoalA, 4, "done")});
         b.add(sl::GoalUpdate{goal(kGoalA, 5, "completed")});
       },
       [](const BehaviorModel& m) {
         const auto changes = events_of<GoalChange>(m);
         ASSERT_EQ(changes.size(), 3u);
         EXPECT_EQ(changes[0], (GoalChange{0, kT0 + 1000, "create", "paused", 1}));
         EXPECT_EQ(changes[1].goal_phase, "other");
         EXPECT_EQ(changes[1].goal_action, "phase");
         EXPECT_EQ(changes[2].goal_phase, "completed");
         // The dropped updates 2 and 4 leave no trace, so the revisions seen are 1, 3 and 5.
         EXPECT_EQ(changes[2].goal_revision, 5u);
       }},
      {"an update of an unknown goal and every create are events",
       [](LogBuilder& b) {
         // The goal is new to the fold, so there is no earlier phase to compare and even an update
         // is reported. The creates after it repeat the phase but are not compared at all.
         b.add(sl::GoalUpdate{goal(kGoalB, 1, "active")});
         b.add(sl::GoalCreate{goal(kGoalB, 1, "active")});
         b.add(sl::GoalCreate{goal(kGoalB, 1, "active")});
       },
       [](const BehaviorModel& m) { EXPECT_EQ(events_of<GoalChange>(m).size(), 3u); }},
  };
  run_log_cases(kCases);
}

// cache_read also fills reasoning_tokens, so one argument tests two optional counts, present or
// absent together. The totals and the cache writes are set but not checked by the cases below.
sl::Usage usage(uint64_t turn, uint64_t step, uint64_t in, uint64_t out,
                std::optional<uint64_t> cache_read, std::optional<uint64_t> searches) {
  sl::Usage u;
  u.turn = turn;
  u.step = step;
  u.input_tokens = in;
  u.output_tokens = out;
  u.total_tokens = in + out;
  u.cache_read_tokens = cache_read;
  u.cache_write_tokens = 99;
  u.reasoning_tokens = cache_read;
  u.web_search_requests = searches;
  return u;
}

TEST(FoldBookkeeping, UsageAndStepErrors) {
  const LogCase kCases[] = {
      {"usage sets its step's counts and adds to its turn, also without a step",
       [](LogBuilder& b) {
         b.add(sl::StepStart{1, 1});
         b.add(usage(1, 1, 100, 10, 40, 2));
         b.add(usage(1, 1, 200, 20, nullopt, nullopt));  // absent counts clear
         b.add(usage(1, 7, 5, 1, 3, nullopt));           // no such step
       },
       [](const BehaviorModel& m) {
         const LlmStep s = events_of<LlmStep>(m).at(0);
         EXPECT_EQ(s.input_tokens, 200u);
         EXPECT_EQ(s.output_tokens, 20u);
         EXPECT_EQ(s.cache_read_tokens, nullopt);
         EXPECT_EQ(s.reasoning_tokens, nullopt);
         // An absent search count falls back to 0, where absent cache and reasoning counts become
         // empty. The 2 from the first usage is gone.
         EXPECT_EQ(s.web_search_count, 0u);
         const BehaviorTurn* t = turn(m, 1);
         // 100 + 200 + 5: the usage for the missing step 7 is included in the turn.
         EXPECT_EQ(t->input_tokens, 305u);
         EXPECT_EQ(t->output_tokens, 31u);
         // 40 + 3: the second usage has no cache count and adds nothing.
         EXPECT_EQ(t->cached_input_tokens, 43u);
       }},
      {"a step error closes its step and keeps only codes and counts",
       [](LogBuilder& b) {
         // Both steps start at kT0, so the duration of each equals the offset of the error that
         // closes it, 800 and 1000.
         b.add(sl::StepStart{2, 1}, kT0);
         b.add(sl::StepStart{2, 2}, kT0);
         b.add(sl::StepError{2, 1, "llm/stream-error", "héllo", "quota", 429}, kT0 + 800);
         // Neither turn 3 nor its step 1 was ever started; closing finds nothing, but the error
         // itself must still be recorded.
         b.add(sl::StepError{3, 1, "/PIIMARK-0/x", "", nullopt, nullopt}, kT0 + 900);
         b.add(sl::StepError{2, 2, "llm/timeout", "m", "timeout", nullopt}, kT0 + 1000);
       },
       [](const BehaviorModel& m) {
         const auto errors = events_of<trace::StepError>(m);
         // "quota" is not a known kind and becomes "unknown", whereas an absent kind stays empty.
         // The message is kept only as its length: "héllo" counts 5 characters, though it takes 6
         // bytes in UTF-8.
         EXPECT_EQ(errors[0], (trace::StepError{2, 1, kT0 + 800, "llm/stream-error", "unknown",
                                                5, 429}));
         EXPECT_EQ(errors[1].error_code, "other");
         EXPECT_EQ(errors[1].error_kind, nullopt);
         EXPECT_EQ(errors[2].error_kind, "timeout");
         const auto steps = events_of<LlmStep>(m);
         EXPECT_EQ(steps[0].duration_ms, 800);
         EXPECT_FALSE(steps[0].still_running);
         EXPECT_EQ(steps[1].duration_ms, 1000);
         // Only the step error mentions turn 3, so its entry comes from the turn_tally call in
         // that handler.
         EXPECT_NE(turn(m, 3), nullptr);
       }},
  };
  run_log_cases(kCases);
}

// Parent and root are plain text here, so a case can pass something that is not a UUID.
sl::SessionInit init(std::optional<std::string> client, std::optional<sl::SessionOrigin> origin,
                     std::optional<std::string> parent, std::optional<std::string> root) {
  sl::SessionInit i;
  i.cwd = "/home/u/p";
  i.client_kind = std::move(client);
  i.origin = origin;
  i.parent_session = std::move(parent);
  i.root_session = std::move(root);
  return i;
}

TEST(FoldBookkeeping, SessionSettings) {
  const LogCase kCases[] = {
      {"session_init fills the header; a later one without origin clears it only",
       [](LogBuilder& b) {
         sl::SessionInit first = init("desktop", sl::SessionOrigin::kFork,
                                      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
                                      "00000000-0000-4000-8000-00000000000a");
         first.agent_preset = "~/presets/PIIMARK-0";
         first.sandbox_mode = config::SandboxMode::kWorkspaceWrite;
         first.approval_policy = config::ApprovalPolicy::kNever;
         first.continuable = true;
         first.delegation_depth = 3;
         b.add(first);
         // This second init has no client kind, origin or settings, and its parent does not parse.
         // It shows which header fields survive a later record and which are reset.
         b.add(init(nullopt, nullopt, "not-a-uuid", "00000000-0000-4000-8000-00000000000b"));
       },
       [](const BehaviorModel& m) {
         const BehaviorSession& s = m.session;
         EXPECT_TRUE(s.initialized);
         EXPECT_EQ(s.client_kind, "desktop");
         // The preset is a path with a marker in it; the model holds only "other" in its place.
         EXPECT_EQ(s.agent_preset, "other");
         EXPECT_EQ(s.session_origin, nullopt);
         EXPECT_EQ(s.parent_session_id, nullopt);
         EXPECT_EQ(s.sandbox_mode, nullopt);
         EXPECT_EQ(s.approval_policy, nullopt);
         EXPECT_FALSE(s.continuable);
         // The second init gives no delegation depth, so the 3 of the first one falls back to 0.
         EXPECT_EQ(s.agent_depth, 0u);
         EXPECT_EQ(s.root_session_id, "00000000-0000-4000-8000-00000000000a");  // the first
       }},
      {"the first session_init alone",
       [](LogBuilder& b) {
         sl::SessionInit first = init("cli", sl::SessionOrigin::kFork,
                                      "67e5504410b1426f9247bb680e5fe0c8", "root");
         first.sandbox_mode = config::SandboxMode::kReadOnly;
         first.approval_policy = config::ApprovalPolicy::kAsk;
         // Depth 1 together with an unusable root brings in the fallback at the end of the fold,
         // which takes the parent as the root.
         first.delegation_depth = 1;
         first.continuable = true;
         b.add(first);
       },
       [](const BehaviorModel& m) {
         const BehaviorSession& s = m.session;
         EXPECT_EQ(s.session_origin, "fork");
         EXPECT_EQ(s.sandbox_mode, "read-only");
         EXPECT_EQ(s.approval_policy, "ask");
         // The parent was given without dashes; the model holds it in the dashed form.
         EXPECT_EQ(s.parent_session_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
         EXPECT_EQ(s.root_session_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");  // "root" is no id
         EXPECT_TRUE(s.continuable);
         EXPECT_EQ(s.agent_depth, 1u);
       }},
      {"model selection: current values for the next turns, last used ones for the session",
       [](LogBuilder& b) {
         b.add(sl::ModelSelection{{"anthropic", "claude-x", ""}, nullopt,
                                  config::LlmApi::kAnthropicMessages});
         b.add(sl::TurnStart{1});
         // Names no model, provider or api. Turn 1 keeps its values because they were copied when
         // it started; turn 2 gets none.
         b.add(sl::ModelSelection{{"", "", std::nullopt}, nullopt, nullopt});
         b.add(sl::TurnStart{2});
         b.add(sl::ModelSelection{{"lmstudio", "/Users/PIIMARK-0/m.gguf", "high"}, nullopt,
                                  config::LlmApi::kOpenAiCompletions});
         b.add(sl::TurnStart{3});
       },
       [](const BehaviorModel& m) {
         EXPECT_EQ(turn(m, 1)->llm_model, "claude-x");
         EXPECT_EQ(turn(m, 1)->reasoning_effort, "");  // present, empty
         EXPECT_EQ(turn(m, 1)->llm_api, "anthropic_messages");
         EXPECT_EQ(turn(m, 2)->llm_model, nullopt);
         EXPECT_EQ(turn(m, 2)->llm_api, nullopt);
         EXPECT_EQ(turn(m, 3)->llm_model, "other");
         EXPECT_EQ(turn(m, 3)->llm_api, "openai_completions");
         // The empty selection in between did not clear this; it was replaced by the third one,
         // whose model is a file path and so reads "other".
         EXPECT_EQ(m.session.llm_model_last_used, "other");
         EXPECT_EQ(m.session.llm_provider, "lmstudio");
         EXPECT_EQ(m.session.llm_api, "openai_completions");
       }},
      {"plan mode and the title",
       [](LogBuilder& b) {
         b.add(sl::TurnStart{2});
         b.add(sl::PlanMode{true}, kT0 + 5000);
         b.add(sl::SessionRename{"Fix the résumé", sl::RenameSource::kUser});
         // The last rename decides, also with an empty title: the 14 characters of the first give
         // way to 0.
         b.add(sl::SessionRename{"", sl::RenameSource::kProvider});
       },
       [](const BehaviorModel& m) {
         EXPECT_TRUE(m.session.plan_mode_active);
         // The flag on the session holds the latest state, while the event tells in which turn and
         // when the mode changed.
         EXPECT_EQ(events_of<PlanModeChange>(m).at(0), (PlanModeChange{2, kT0 + 5000, true}));
         EXPECT_EQ(m.session.session_title_chars, 0u);
       }},
  };
  run_log_cases(kCases);
}

}  // namespace
}  // namespace brelm::trace::bookkeeping_test
