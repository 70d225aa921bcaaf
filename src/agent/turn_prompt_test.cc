// The per-turn system prompt and its context messages, on real in-memory
// logs and real instruction files: what is appended, when, and that nothing
// is appended twice.
#include "agent/turn_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/log_visitors.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "base/test_files.h"
#include "persistence/session_log.h"
#include "prompt/injections.h"
#include "prompt/render.h"
#include "protocol/session.h"

namespace brelm::agent {
namespace {

namespace sl = session_log;
namespace src = protocol::source;
using namespace std::chrono_literals;
using protocol::Message;
using protocol::Role;
using protocol::source::SkillCatalogEntry;

// One logged message: its role, its source kind ("" for none) and text.
struct Logged {
  Role role;
  std::string kind;
  std::string text;
};

// Maps the source variant to a short name the tests can compare. A message without a source gives
// "", so callers that care about system messages test the role first.
std::string kind_of(const Message& m) {
  if (!m.source) return "";
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // decltype(s) is a const reference here, so the decay is what lets these comparisons
        // match; without it each source would fall through to "other".
        if constexpr (std::is_same_v<S, src::AgentInstructions>) return "agent-instructions";
        if constexpr (std::is_same_v<S, src::RuntimeContext>) return "runtime-context";
        if constexpr (std::is_same_v<S, src::TimeContext>) return "time-context";
        if constexpr (std::is_same_v<S, src::SkillCatalog>) return "skill-catalog";
        return "other";
      },
      m.source->value);
}

// Gives each test its own log, event channel and manual clock. The turns and the log share that
// clock, so the intervals checked below are exactly what a test advances it by.
class TurnPromptTest : public ::testing::Test {
 protected:
  TurnPromptTest() {
    persistence::SessionLogOptions o;
    o.clock = clock_;
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4(), o);
    auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
    events_ = std::move(tx);
    events_rx_ = std::move(rx);
  }

  // With the harness identity left out, the persona prefix opens the rendered text, which the
  // starts_with checks rely on. Returning by value gives each turn its own copy to add sections
  // to.
  static prompt::SystemPrompt registry() {
    prompt::SystemPromptConfig c;
    c.include_harness_identity = false;
    return prompt::SystemPrompt(c);
  }

  // A standard top-level turn. plan_ is passed as a shared pointer, so flipping it later reaches
  // prompts already built. The cwd is only text here: skill entries are handed in directly and the
  // instruction test uses its own temporary root.
  TurnPromptInputs inputs() const {
    TurnPromptInputs in;
    in.cwd = "/work/project";
    in.selection = {"route-a", "gpt-x", std::nullopt};
    in.plan_mode = plan_;
    return in;
  }

  TurnPrompt turn(const TurnPromptInputs& in) { return TurnPrompt(registry(), in, clock_); }

  // Blocks until the coroutine has finished, so the log and the event queue can be checked right
  // after each call.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return async::testing::block_on(rt_, std::move(a));
  }

  std::vector<Logged> logged() const {
    std::vector<Logged> out;
    for (const auto& e : log_->entries()) {
      if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
        // Log entries that are not messages are skipped, so the counts in the tests are counts of
        // messages alone.
        out.push_back({m->message.role, kind_of(m->message), m->message.text()});
      }
    }
    return out;
  }
  std::vector<std::string> logged_kinds() const {
    std::vector<std::string> out;
    for (const auto& l : logged()) out.push_back(l.role == Role::kSystem ? "system" : l.kind);
    return out;
  }
  // The MessageAppended events sent so far, by source kind ("system").
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    // Receiving removes the events, so a second call reports only what was sent since the first.
    // The loop ends when the queue is empty rather than waiting for more.
    while (auto e = events_rx_.try_recv()) {
      const auto* m = std::get_if<protocol::event::MessageAppended>(&e->value);
      if (!m) continue;
      out.push_back(m->message.role == Role::kSystem ? "system" : kind_of(m->message));
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the log and both channel ends.
  async::Runtime rt_{{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(base::WallTime{1'765'843'200'000ms});
  std::shared_ptr<tools::PlanModeState> plan_ = tools::PlanModeState::make(false);
  std::shared_ptr<persistence::SessionLog> log_;
  EventSender events_;
  async::Receiver<protocol::event::Event> events_rx_;
};

TEST_F(TurnPromptTest, PersonaFollowsThePreset) {
  struct Case {
    protocol::AgentMode mode;
    std::string_view starts;
    std::optional<std::string_view> ends;
  };
  const Case cases[] = {
      {protocol::AgentMode::kStandard, "Powered by the gpt-x model.",
       "Your working directory is /work/project."},
      {protocol::AgentMode::kMinimal, "You are a helpful software engineer assistant.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    TurnPromptInputs in = inputs();
    in.agent_mode = c.mode;
    TurnPrompt prompt = turn(in);
    // Assembles and renders as TurnPrompt::render() does, but without a log: the constructor alone
    // sets the persona, and the context supplies the model and cwd for its placeholders.
    const std::string text = prompt::render_prompt(prompt.registry().assemble(prompt.assemble_context()));
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    if (c.ends) {
      EXPECT_TRUE(text.ends_with(*c.ends)) << text;
    } else {
      // The minimal preset sets an empty suffix, so the sentence must be missing from the whole
      // text, not just from its end.
      EXPECT_EQ(text.find("working directory"), std::string::npos) << text;
    }
  }
}

TEST_F(TurnPromptTest, TheSystemPromptIsLoggedOnlyWhenItChanges) {
  TurnPrompt first = turn(inputs());
  run(first.start(*log_, events_));
  TurnPrompt same = turn(inputs());  // the next turn renders the same text
  run(same.start(*log_, events_));
  EXPECT_EQ(logged_kinds(), std::vector<std::string>{"system"});
  EXPECT_EQ(announced(), std::vector<std::string>{"system"});
  EXPECT_EQ(read_log(*log_, last_system_prompt), first.current_text());

  TurnPromptInputs other = inputs();
  // The model name is part of the persona prefix, so this one change makes the text differ from
  // the newest logged prompt and the full prompt is logged again.
  other.selection.model = "gpt-y";
  TurnPrompt changed = turn(other);
  run(changed.start(*log_, events_));
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_TRUE(logged()[1].text.starts_with("Powered by the gpt-y model."));
}

// Sessions of one workspace and model render the same system prompt: their
// logs, and the events that announce it, hold one buffer of its text; a
// changed copy keeps the others as they were, and another prompt (here a
// refresh after a change of model) has bytes of its own.
TEST_F(TurnPromptTest, SessionsLoggingTheSamePromptShareItsBytes) {
  auto system_text = [](const std::vector<sl::LogEntry>& entries) {
    base::SharedText out;
    for (const auto& e : entries) {
      const auto* m = std::get_if<sl::Message>(&e.kind);
      if (m && m->message.role == Role::kSystem) {
        // Overwritten on each match, so the newest system message wins. Block 0 is enough because
        // the prompt is logged as a single text block.
        out = std::get<protocol::message::TextData>(m->message.content.at(0).value).text;
      }
    }
    return out;
  };
  persistence::SessionLogOptions o;
  o.clock = clock_;
  auto other_log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4(), o);
  TurnPrompt first = turn(inputs());
  run(first.start(*log_, events_));
  TurnPrompt second = turn(inputs());
  run(second.start(*other_log, events_));

  const base::SharedText a = system_text(log_->entries());
  const base::SharedText b = system_text(other_log->entries());
  EXPECT_EQ(a, first.current_text());
  // Stronger than equality: the two turns rendered their texts separately, yet both logs must
  // point at the same buffer.
  EXPECT_TRUE(a.shares_with(b));
  std::vector<base::SharedText> announced;
  while (auto e = events_rx_.try_recv()) {
    const auto* m = std::get_if<protocol::event::MessageAppended>(&e->value);
    if (m && m->message.role == Role::kSystem) {
      announced.push_back(std::get<protocol::message::TextData>(m->message.content.at(0).value).text);
    }
  }
  ASSERT_EQ(announced.size(), 2u);
  for (const base::SharedText& t : announced) EXPECT_TRUE(t.shares_with(a));

  // Appending to a shared text must give this copy a buffer of its own; writing in place would
  // change the prompt in both logs.
  base::SharedText changed = b;
  changed += " and more";
  EXPECT_EQ(system_text(log_->entries()), first.current_text());
  EXPECT_EQ(system_text(other_log->entries()), first.current_text());

  TurnPromptInputs in = inputs();
  in.selection.model = "gpt-y";
  TurnPrompt refreshed = turn(in);
  // start() was not called on this turn, so its current text is still empty and the refresh
  // appends without consulting the log.
  run(refreshed.refresh_system_prompt(*other_log, events_));
  const base::SharedText c = system_text(other_log->entries());
  EXPECT_TRUE(c.starts_with("Powered by the gpt-y model.")) << c;
  EXPECT_FALSE(c.shares_with(a));
  EXPECT_TRUE(system_text(log_->entries()).shares_with(a));
}

TEST_F(TurnPromptTest, APlanModeSwitchShowsAtTheNextRefresh) {
  // Pins the reminder's length in bytes, so an edit to the wording that changes its size has to
  // change this number too.
  ASSERT_EQ(plan_mode_reminder().size(), 2045u);
  TurnPrompt prompt = turn(inputs());
  run(prompt.start(*log_, events_));
  run(prompt.refresh_system_prompt(*log_, events_));  // unchanged: nothing
  // The plan section's provider reads this shared state each time the prompt is assembled, so the
  // existing TurnPrompt picks up the switch.
  plan_->set_active(true);
  run(prompt.refresh_system_prompt(*log_, events_));
  run(prompt.refresh_system_prompt(*log_, events_));
  plan_->set_active(false);
  run(prompt.refresh_system_prompt(*log_, events_));

  const auto all = logged();
  // Five calls, three messages: start, the switch on and the switch off. The two other refreshes
  // found the text equal to the current one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text.find(plan_mode_reminder()), std::string::npos);
  EXPECT_NE(all[1].text.find(plan_mode_reminder()), std::string::npos);
  // Going back to an earlier text still appends, because a refresh compares only with the turn's
  // current text, not with older prompts in the log.
  EXPECT_EQ(all[2].text, all[0].text);
  EXPECT_EQ(announced(), (std::vector<std::string>{"system", "system", "system"}));
}

TEST_F(TurnPromptTest, RuntimeContextCarriesPolicyPlatformAndDelegation) {
  TurnPromptInputs child = inputs();
  child.parent_session = "0b7c8a3e-1111-4222-8333-944445555666";
  TurnPrompt prompt = turn(child);
  run(prompt.start(*log_, events_));
  run(prompt.inject_runtime_context(*log_, events_));

  const auto all = logged();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].kind, "runtime-context");
  const std::string platform =
      "Platform: linux (" + host_platform().arch + "). Shell: bash.";
  EXPECT_NE(all[1].text.find(platform), std::string::npos) << all[1].text;
  EXPECT_NE(all[1].text.find(delegation_notice(*child.parent_session)), std::string::npos);
  // The notice is a context: never part of the system prompt.
  EXPECT_EQ(all[0].text.find("subagent (delegate)"), std::string::npos);
  EXPECT_TRUE(host_platform().arch == "x86_64" || host_platform().arch == "aarch64")
      << host_platform().arch;

  // The next turn with the same facts adds nothing; a new sandbox mode does.
  TurnPrompt again = turn(child);
  // No start() is needed first: the snapshot is compared with the one retained in the log, so a
  // fresh TurnPrompt sees what the previous turn sent.
  run(again.inject_runtime_context(*log_, events_));
  EXPECT_EQ(logged().size(), 2u);
  TurnPromptInputs wider = child;
  wider.sandbox_mode = protocol::SandboxMode::kDangerFullAccess;
  TurnPrompt widened = turn(wider);
  run(widened.inject_runtime_context(*log_, events_));
  EXPECT_EQ(logged_kinds(),
            (std::vector<std::string>{"system", "runtime-context", "runtime-context"}));

  // Without a parent there is no delegation notice.
  auto plain = turn(inputs());
  const auto assembled = plain.registry().assemble(plain.assemble_context());
  for (const auto& c : assembled.contexts) EXPECT_NE(c.id, kDelegationContextId);
}

TEST_F(TurnPromptTest, TimeContextAtMostOncePerTenMinutes) {
  // A new session: the first step gets one, without a baseline.
  TurnPrompt first = turn(inputs());
  run(first.start(*log_, events_));
  run(first.inject_time_context(*log_, events_, 1, 1));
  ASSERT_EQ(logged_kinds(), (std::vector<std::string>{"system", "time-context"}));
  // start() reads the baselines after logging the system prompt, so this also shows that the
  // prompt does not count as an earlier message.
  EXPECT_NE(logged().back().text.find("model-visible message: unavailable."), std::string::npos);

  // Later steps of the same turn, then the first step of the next turn,
  // which reads the newest sample from the log.
  clock_->advance(599'999ms);
  // 599,999 ms is below the 600,000 ms interval, so the call returns early and leaves the last
  // sample time alone. One more millisecond makes the difference equal to the interval, which is
  // enough.
  run(first.inject_time_context(*log_, events_, 1, 2));
  EXPECT_EQ(logged().size(), 2u);
  clock_->advance(1ms);
  run(first.inject_time_context(*log_, events_, 1, 3));
  ASSERT_EQ(logged().size(), 3u);
  EXPECT_NE(logged().back().text.find("step context: 10m"), std::string::npos)
      << logged().back().text;

  auto user = Message::create(Role::kUser, {protocol::message::ContentBlock::text("hi")});
  ASSERT_TRUE(run(log_->append_message(user)).ok());  // with the last time context
  TurnPrompt next = turn(inputs());
  // The prompt text is unchanged, so this logs nothing and only loads the baselines. The log then
  // holds four messages: the system prompt, two time contexts and the user's.
  run(next.start(*log_, events_));
  clock_->advance(599'999ms);
  run(next.inject_time_context(*log_, events_, 2, 1));
  EXPECT_EQ(logged().size(), 4u);
  clock_->advance(1ms);
  run(next.inject_time_context(*log_, events_, 2, 1));
  ASSERT_EQ(logged().size(), 5u);
  EXPECT_EQ(logged().back().kind, "time-context");
  // Step 1 measures from the last message the model saw before the turn.
  EXPECT_NE(logged().back().text.find("model-visible message: 10m"), std::string::npos)
      << logged().back().text;
}

TEST_F(TurnPromptTest, SkillCatalogOnlyWhenItChanges) {
  const std::vector<SkillCatalogEntry> one = {{"deploy", "Ship the app"}};
  struct Step {
    std::optional<std::vector<SkillCatalogEntry>> entries;
    bool appends;
  };
  // The rows run in order against one log, so each expectation depends on the rows before it.
  // Three of them append.
  const Step steps[] = {
      {std::vector<SkillCatalogEntry>{}, false},  // empty, never shown
      {std::nullopt, false},                       // no catalogue at all
      {one, true},
      {one, false},
      {std::vector<SkillCatalogEntry>{{"deploy", "Ship it now"}}, true},
      {std::vector<SkillCatalogEntry>{}, true},  // emptied: the model is told
      {std::vector<SkillCatalogEntry>{}, false},
  };
  TurnPrompt prompt = turn(inputs());
  size_t count = 0;
  for (const Step& s : steps) {
    run(prompt.inject_skill_catalog(*log_, events_, s.entries));
    // The bool adds 0 or 1, so count is the running total of expected messages.
    count += s.appends;
    EXPECT_EQ(logged().size(), count);
  }
  EXPECT_EQ(announced().size(), count);

  TurnPromptInputs nowhere = inputs();
  // inputs() sets no fs_root, so nothing replaces the cwd. The log last showed an empty catalogue,
  // so passing one entry would append if a workspace were set.
  nowhere.cwd.reset();  // no workspace: no catalogue
  TurnPrompt lost = turn(nowhere);
  run(lost.inject_skill_catalog(*log_, events_, one));
  EXPECT_EQ(logged().size(), count);
}

TEST_F(TurnPromptTest, InstructionFilesAreSentOnceAndIdenticalSiblingsOnce) {
  base::test::TempDir dir;
  std::filesystem::create_directories(dir / ".git");
  std::ofstream(dir / "AGENTS.md") << "Run make test.\n";
  // Differs from AGENTS.md only by the final newline, yet counts as identical: a single entry,
  // under AGENTS.md, is expected below.
  std::ofstream(dir / "CLAUDE.md") << "Run make test.";
  prompt::LocalInstructionFs fs(rt_.blocking());
  InstructionStates states;
  const std::optional<std::string> root = dir.path().string();

  run(inject_instruction_changes(fs, states, std::nullopt, *log_, events_, root, {}, true));
  auto all = logged();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "agent-instructions");
  EXPECT_NE(all[0].text.find("Run make test."), std::string::npos);
  const auto visible = read_log(*log_, prompt::visible_instruction_changes);
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible.begin()->first, "AGENTS.md");
  EXPECT_FALSE(states.get(log_->session_id().to_string()).empty());

  // Unchanged files: nothing new; no workspace: nothing at all.
  run(inject_instruction_changes(fs, states, std::nullopt, *log_, events_, root, {}, true));
  run(inject_instruction_changes(fs, states, std::nullopt, *log_, events_, std::nullopt, {}, false));
  EXPECT_EQ(logged().size(), 1u);

  // A removed file is reported removed.
  std::filesystem::remove(dir / "AGENTS.md");
  std::filesystem::remove(dir / "CLAUDE.md");
  // No paths are passed as touched and baseline is false, yet the removal must still be noticed
  // for files the log shows the model.
  run(inject_instruction_changes(fs, states, std::nullopt, *log_, events_, root, {}, false));
  ASSERT_EQ(logged().size(), 2u);
  // Accepts either form, no entry left or one marked as removed. The empty() test comes first so
  // that begin() is not dereferenced on an empty map.
  EXPECT_TRUE(read_log(*log_, prompt::visible_instruction_changes).empty() ||
              read_log(*log_, prompt::visible_instruction_changes).begin()->second.action ==
                  src::InstructionAction::kRemove);
  EXPECT_EQ(announced(), (std::vector<std::string>{"agent-instructions", "agent-instructions"}));

  states.erase(log_->session_id().to_string());
  // An unknown session yields default, empty versions rather than an error.
  EXPECT_TRUE(states.get(log_->session_id().to_string()).empty());
}

}  // namespace
}  // namespace brelm::agent
