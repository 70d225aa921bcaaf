// Session titles against the scripted provider: the request the model
// gets, when a title is written (as a rename by "provider"), when an
// existing title wins, the failure lines, and the per-session task table.
#include "agent/titles.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/log_visitors.h"
#include "agent/test_calls.h"
#include "async/runtime.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "protocol/session.h"
#include "routes/stream_call.h"
#include "tests/support/scripted_provider.h"

namespace brelm::agent {
namespace {

namespace sl = session_log;
using namespace std::chrono_literals;
using brelm::testing::ScriptedProvider;
using brelm::testing::ScriptedReply;
using brelm::testing::WireApi;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;
using sl::RenameSource;

// The message has neither a source nor an rpc_id. Tests add a source to turn it into an injected
// message, or an rpc_id to make it a client's prompt.
Message user(std::string text) {
  return Message::create(Role::kUser, {ContentBlock::text(std::move(text))});
}

// Drives title generation end to end against an in-memory log and a scripted provider. gtest
// builds a new fixture for each test, so the provider's request count starts at zero in each one.
// Within a test it keeps growing, which is why table tests compare against a count taken at the
// start of the case.
class TitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ModelInfo m;
    m.id = m.name = "gpt-x";
    auto adapter = provider_.make_adapter(rt_.executor(), provider_.adapter_config("route-a", {m}));
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(registry_->register_adapter(adapter, false));
    // Unbounded, so the code under test can send events while nobody reads them. They queue up
    // until titles_announced() drains the receiver.
    auto [tx, rx] = async::unbounded_channel<protocol::event::Event>();
    events_ = std::move(tx);
    events_rx_ = std::move(rx);
  }

  // An ASSERT in a void helper returns from the helper alone. The test itself goes on after a
  // failed append, with the failure recorded.
  void say(std::string text) { ASSERT_TRUE(log_->append_best_effort(sl::Message{0, 0, user(std::move(text))}).ok()); }
  void rename(std::string title, RenameSource source) {
    ASSERT_TRUE(log_->append_best_effort(sl::SessionRename{std::move(title), source}).ok());
  }

  // Reads log_ at the time of the call, so a test that swaps in a new log must do so before it
  // builds the request. The fallback and answered fields keep their defaults here; the test about
  // waiting for the answer sets them itself.
  TitleRequest request(bool all_messages, bool forced) {
    return TitleRequest{selection_, registry_, log_, events_, all_messages, forced};
  }
  // Blocks until the coroutine has finished, so callers can check the log and the events straight
  // away. Work started through TitleTasks runs in the background and has to be polled for instead.
  void generate(bool all_messages = false, bool forced = false) {
    async::testing::block_on(rt_, generate_session_title(request(all_messages, forced)));
  }

  // The session_rename records, oldest first.
  std::vector<sl::SessionRename> renames() const {
    std::vector<sl::SessionRename> out;
    for (const auto& e : log_->entries()) {
      if (const auto* r = std::get_if<sl::SessionRename>(&e.kind)) out.push_back(*r);
    }
    return out;
  }
  // Empties the channel: a second call returns just the titles announced since the first, and
  // events of other kinds are dropped on the way.
  std::vector<std::string> titles_announced() {
    std::vector<std::string> out;
    while (auto e = events_rx_.try_recv()) {
      if (const auto* t = std::get_if<protocol::event::TitleChanged>(&e->value)) out.push_back(t->title);
    }
    return out;
  }
  // Waits (bounded) until the log holds `n` renames.
  bool wait_for_renames(size_t n) {
    // At most 1000 sleeps of 10 ms, about 10 seconds. The log is read again after the loop, so a
    // rename that lands during the last sleep still counts.
    for (int i = 0; i < 1000 && renames().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return renames().size() >= n;
  }

  // Declared first and therefore destroyed last, after the members that were built with its
  // executor.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedProvider provider_{WireApi::kChatCompletions};
  std::shared_ptr<routes::LlmRegistry> registry_ = routes::LlmRegistry::create();
  std::shared_ptr<persistence::SessionLog> log_ =
      persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  // Names an effort on purpose: the title request has to leave it out, and that could not be seen
  // if the selection had none.
  protocol::ModelSelection selection_{"route-a", "gpt-x", "high"};
  EventSender events_;
  async::Receiver<protocol::event::Event> events_rx_;
};

TEST_F(TitlesTest, TheTitleIsARenameByTheProviderFromTheFirstHumanText) {
  say("Fix the login bug");
  auto injected = user("context for the model");
  // The role stays kUser; it is the source that sets this message apart from what a person typed.
  injected.source = protocol::source::MessageSource{protocol::source::TimeContext{}};
  ASSERT_TRUE(log_->append_best_effort(sl::Message{0, 0, injected}).ok());
  say("and add a test");
  // The answer comes in two pieces, with the space at the end of the first and a newline at the
  // end of the second. The pieces must be joined before trimming: trimming each one would give
  // "Loginbug fix".
  provider_.enqueue(ScriptedReply().text("Login ").text("bug fix\n"));
  generate();

  ASSERT_EQ(renames().size(), 1u);
  EXPECT_EQ(renames()[0], (sl::SessionRename{"Login bug fix", RenameSource::kProvider}));
  EXPECT_EQ(titles_announced(), std::vector<std::string>{"Login bug fix"});

  ASSERT_EQ(provider_.bodies().size(), 1u);
  const auto body = json::Value::parse(provider_.bodies()[0]);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body->find("max_tokens"), json::Value(64));
  EXPECT_EQ(body->find("tools"), nullptr);
  EXPECT_EQ(body->find("reasoning_effort"), nullptr);  // even though the selection names one
  EXPECT_EQ(body->find("prompt_cache_key"), nullptr);
  const std::string text = provider_.bodies()[0];
  // The prompt holds a JSON array and is itself a JSON string in the body, so its quotes and
  // newline appear escaped. In this raw literal the backslashes are real characters to match. The
  // closing bracket right after the first text shows that neither the injected message nor the
  // later prompt was sent.
  EXPECT_NE(text.find(R"(Generate the session title from this JSON array of human messages:\n[{\"text\":\"Fix the login bug\"}])"),
            std::string::npos) << text;
  EXPECT_NE(text.find("Create a concise title for an AI coding-assistant session"), std::string::npos);

  // A step request made afterwards through the same registry carries no
  // trace of the title's limit.
  provider_.enqueue(ScriptedReply().text("ok"));
  ASSERT_TRUE(test::stream_user_text(rt_, *registry_, "route-a", "gpt-x", "next"));
  ASSERT_EQ(provider_.bodies().size(), 2u);
  EXPECT_EQ(json::Value::parse(provider_.bodies()[1])->find("max_tokens"), nullptr);
}

// The table spells out the precedence. No title or a fallback title lets the call go ahead, a
// provider title is replaced when all_messages is set, and a user title gives way to forced alone.
TEST_F(TitlesTest, AnExistingTitleWinsUnlessForced) {
  struct Case {
    std::string_view what;
    std::optional<RenameSource> existing;
    bool all_messages;
    bool forced;
    bool calls;  // the model is asked and its title written
  };
  const Case cases[] = {
      {"untitled, first prompt", std::nullopt, false, false, true},
      {"fallback title, first prompt", RenameSource::kFallback, false, false, true},
      {"provider title, first prompt", RenameSource::kProvider, false, false, false},
      {"provider title, every prompt", RenameSource::kProvider, true, false, true},
      {"user title, every prompt", RenameSource::kUser, true, false, false},
      {"user title, first prompt", RenameSource::kUser, false, false, false},
      {"user title, forced refresh", RenameSource::kUser, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // A fresh log for each case, since a title written by the case before would count as the
    // existing one.
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    say("Refactor the parser");
    if (c.existing) rename("Old title", *c.existing);
    const size_t asked = provider_.requests().size();
    // Queued just for the cases that should ask, so that no unused reply is left over for a later
    // case.
    if (c.calls) provider_.enqueue(ScriptedReply().text("Parser refactor"));
    generate(c.all_messages, c.forced);
    EXPECT_EQ(provider_.requests().size(), asked + (c.calls ? 1 : 0));
    // back() has an element in every case: those that make no call all start with "Old title" in
    // the log.
    EXPECT_EQ(renames().back().title, c.calls ? "Parser refactor" : "Old title");
  }
}

TEST_F(TitlesTest, InputBudgetOfTheTitleRequest) {
  // The sizes sit around the 8,000-byte budget: a and b together make 7,000, adding c would make
  // 10,000, and big is one byte over on its own.
  const std::string a(5000, 'a'), b(2000, 'b'), c(3000, 'c'), big(8001, 'x');
  struct Case {
    std::vector<std::string> texts;
    bool all_messages;
    std::optional<std::vector<std::string>> sent;
  };
  const Case cases[] = {
      {{a, b, c}, true, std::vector<std::string>{a, b}},  // 7,000 bytes; the third would pass 8,000
      // A first text over the budget is cut to it, in both modes.
      {{big, b}, true, std::vector<std::string>{std::string(8000, 'x')}},
      {{big, b}, false, std::vector<std::string>{std::string(8000, 'x')}},
      {{std::string(7999, 'x') + "\u00e9"}, false, std::vector<std::string>{std::string(7999, 'x')}},
      {{a, b}, false, std::vector<std::string>{a}},
      {{}, false, std::nullopt},
  };
  for (const Case& k : cases) {
    auto req = title_llm_request(selection_, k.texts, k.all_messages);
    // Has to be an ASSERT: the code below dereferences k.sent on the strength of req having a
    // value.
    ASSERT_EQ(req.has_value(), k.sent.has_value());
    if (!req) continue;
    EXPECT_EQ(req->max_tokens, kTitleMaxTokens);
    EXPECT_EQ(req->reasoning_effort, std::nullopt);
    ASSERT_EQ(req->messages.size(), 2u);
    EXPECT_EQ(req->messages[0].text(), kTitleInstruction);
    json::Array sent;
    for (const auto& t : *k.sent) sent.push_back(json::Value(json::Object{{"text", json::Value(t)}}));
    EXPECT_EQ(req->messages[1].text(),
              "Generate the session title from this JSON array of human messages:\n" +
                  json::Value(sent).dump());
  }
}

// What models wrap a title in although asked not to is taken off; the
// title itself stays as written.
TEST_F(TitlesTest, MarkdownAndQuotesAroundTheAnswerAreTakenOff) {
  struct Case {
    std::string_view answer;
    std::string_view title;
  };
  // Wrappers come off in layers: a heading mark first, then the quotes inside it. A link keeps its
  // label, a leading "Title:" goes, and the first line with text is the one used. An opening quote
  // without its partner is removed too, as in an answer that was cut off. Apostrophes, underscores
  // and quotes inside the title stay. An answer made of marks alone gives an empty string.
  const Case cases[] = {
      {"Parser refactor", "Parser refactor"},
      {"\"Parser refactor\"", "Parser refactor"},
      {"**Parser refactor**", "Parser refactor"},
      {"# Parser refactor", "Parser refactor"},
      {"## \u201cParser refactor\u201d", "Parser refactor"},
      {"Title: *Parser refactor*", "Parser refactor"},
      {"**Title:** `parse_args` fix", "parse_args fix"},
      {"- Fix the [login](https://x.example) bug", "Fix the login bug"},
      {"> 'Speed up the build'", "Speed up the build"},
      {"\u300c\u30d1\u30fc\u30b5\u30fc\u4fee\u6b63\u300d", "\u30d1\u30fc\u30b5\u30fc\u4fee\u6b63"},
      {"\n\nLogin bug fix\n\nThis title sums up the request.", "Login bug fix"},
      {"\"Cut short", "Cut short"},
      {"Don't panic", "Don't panic"},
      {"snake_case names", "snake_case names"},
      {"The \"quoted\" word", "The \"quoted\" word"},
      {"###", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    EXPECT_EQ(clean_title_answer(c.answer), c.title);
  }
  // As a title the model writes.
  say("Refactor the parser");
  // The bold and quote marks open in the first piece and close in the second, so this passes only
  // if the whole answer is cleaned at once.
  provider_.enqueue(ScriptedReply().text("**\"Parser ").text("refactor\"**\n\nWhy: it is about the parser."));
  generate();
  ASSERT_EQ(renames().size(), 1u);
  EXPECT_EQ(renames()[0].title, "Parser refactor");
}

TEST_F(TitlesTest, FailuresKeepThePreviousTitle) {
  struct Case {
    std::string_view what;
    ScriptedReply reply;
    log::Level level;
    std::string_view warning;
    std::optional<std::string> raw_len;
  };
  // The raw_len of 7 is the size of the answer before cleaning: five bytes for the escape sequence
  // "\x1b[31m", one for "\x07" and one for the newline. The printable "[31m" goes along with its
  // escape character, or it would have been taken for a title. A failed call has no answer and so
  // no raw_len field.
  const Case cases[] = {
      // The turn reports a failing provider; the title's own call is
      // for the debug log.
      {"the call fails", ScriptedReply::http_error(400, R"({"error":{"message":"bad"}})"),
       log::Level::debug, "session title LLM call failed: ", std::nullopt},
      {"only control characters", ScriptedReply().text("\x1b[31m\x07\n"), log::Level::warn,
       "session title LLM produced no usable title text (empty or control chars only) \u2014 "
       "keeping the previous title",
       "7"},
  };
  say("Write the docs");
  // A fallback title does not stop the call, so both cases reach the provider. It is also the
  // single rename that must still be there after each of them.
  rename("Write the docs", RenameSource::kFallback);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // Created inside the loop so that each case sees its own log lines and not those of the case
    // before.
    log::ScopedCapture capture;
    provider_.enqueue(c.reply);
    generate();
    EXPECT_EQ(renames().size(), 1u);
    bool found = false;
    for (const auto& e : capture.events()) {
      if (e.target != "agent_loop" || !e.message.starts_with("session title LLM")) continue;
      EXPECT_EQ(e.level, c.level);
      EXPECT_TRUE(e.message.starts_with(c.warning)) << e.message;
      EXPECT_EQ(e.field("raw_len"), c.raw_len);
      found = true;
    }
    // Without this check, a run that logged no matching line would pass, because the expectations
    // in the loop would never be evaluated.
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(titles_announced().empty());
}

TEST_F(TitlesTest, AUserRenameDuringTheCallWinsUnlessForced) {
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "not forced");
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    say("Speed up the build");
    // The user renames the session while the provider is answering.
    auto log = log_;
    // The callback receives the recorded request, so the rename lands after the title call has
    // begun and before its result is written. A check made before the call cannot notice it; the
    // title has to be checked again once the answer is in. The lambda holds its own pointer to the
    // log because log_ is replaced in the next round.
    provider_.when(
        [log](const brelm::testing::RecordedRequest&) {
          return log->append_best_effort(sl::SessionRename{"Mine", RenameSource::kUser}).ok();
        },
        ScriptedReply().text("Faster builds"));
    log::ScopedCapture capture;
    generate(true, forced);
    EXPECT_EQ(renames().back().title, forced ? "Faster builds" : "Mine");
    bool debug_line = false;
    for (const auto& e : capture.events()) {
      debug_line = debug_line ||
                   e.message == "session title changed while the LLM title call was in flight "
                                "\u2014 keeping it";
    }
    // A forced request overwrites the user's title, so it must not claim to have kept it.
    EXPECT_EQ(debug_line, !forced);
  }
}

TEST_F(TitlesTest, ALaunchReplacesTheSessionsRunningTitleTask) {
  TitleTasks tasks(rt_.executor());
  say("Port the tests");
  // The stalled reply keeps the first task in flight, so there is something to cancel.
  provider_.enqueue(ScriptedReply().text("Never written").stall());
  tasks.launch(request(true, false));
  // The second launch has to wait until the first call has reached the provider. Cancelled
  // earlier, the first task might leave the stalled reply in the queue for the second one to pick
  // up.
  for (int i = 0; i < 1000 && provider_.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(provider_.requests().size(), 1u);
  provider_.enqueue(ScriptedReply().text("Ported tests"));
  tasks.launch(request(true, false));  // cancels the stalled one
  ASSERT_TRUE(wait_for_renames(1));
  // A write that should not happen cannot be waited for, so a cancelled task gets 50 ms in which a
  // stray rename would show up.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(renames().size(), 1u);
  EXPECT_EQ(renames()[0].title, "Ported tests");

  // Aborted before the answer: nothing is written.
  provider_.enqueue(ScriptedReply().text("Also never").stall());
  // all_messages must be true: the log now has a provider title, and with that a first-prompt
  // request would end without calling the provider.
  tasks.launch(request(true, false));
  // The third request counts on top of the stalled one and the one that wrote "Ported tests".
  for (int i = 0; i < 1000 && provider_.requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  tasks.abort(log_->session_id().to_string());
  tasks.abort(log_->session_id().to_string());  // nothing left to abort
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(renames().size(), 1u);
}

// Takes tasks by reference, so the caller must keep it alive until the coroutine is done; the test
// joins the coroutine before tasks goes out of scope. The session id is taken by value because the
// coroutine outlives the call that creates it. An empty out means the wait has not ended yet.
boost::asio::awaitable<void> settle_into(TitleTasks& tasks, std::string session,
                                         std::shared_ptr<std::optional<bool>> out) {
  const bool settled = co_await tasks.settled(std::move(session), 5s);
  *out = settled;
}

// The wait for a session's title is bounded on the tasks' timer, not on
// the wall clock: it gives up exactly when that timer passes the bound,
// and ends at once when the title is written.
TEST_F(TitlesTest, SettledIsBoundedOnTheTimer) {
  auto timer = std::make_shared<async::ManualTimer>();
  TitleTasks tasks(rt_.executor(), timer);
  const std::string session = log_->session_id().to_string();
  say("Port the tests");
  // Nobody advances the manual timer here, so this returns only if settled() answers without
  // waiting for the bound.
  EXPECT_TRUE(async::testing::block_on(rt_, tasks.settled(session, 5s)));  // none runs

  provider_.enqueue(ScriptedReply().text("Never written").stall());
  tasks.launch(request(true, false));
  auto out = std::make_shared<std::optional<bool>>();
  async::JoinHandle<void> waiting = async::spawn(rt_.executor(), settle_into(tasks, session, out));
  // The timer may be advanced only once the waiter sleeps on it. Moved earlier, the clock would
  // already have passed those seconds when the five-second bound was set, and the wait would end
  // later than expected.
  for (int i = 0; i < 1000 && timer->sleepers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(timer->sleepers(), 1u);
  timer->advance(4s);  // nothing is due yet
  EXPECT_FALSE(waiting.is_finished());
  // 4 s + 1 s reaches the 5 s bound exactly, which is enough to end the wait.
  timer->advance(1s);
  ASSERT_TRUE(async::testing::block_on(rt_, waiting.join()));
  // False means that the bound passed while the title was still being written. Giving up does not
  // stop the title task.
  EXPECT_EQ(*out, std::optional<bool>(false));

  provider_.enqueue(ScriptedReply().text("Ported tests"));
  tasks.launch(request(true, false));  // cancels the stalled one
  // The timer is not advanced again, so true can come only from the title task finishing.
  EXPECT_TRUE(async::testing::block_on(rt_, tasks.settled(session, 5s)));
  EXPECT_EQ(renames().back().title, "Ported tests");
}

TEST_F(TitlesTest, RefreshUsesTheLoggedModelAndIsForced) {
  TitleTasks tasks(rt_.executor());
  say("Tidy the README");
  rename("My README", RenameSource::kUser);
  // The logged selection names the registered route, while the one passed to launch_title_refresh
  // names a route that does not exist. A title can therefore be written only if the logged one is
  // used.
  sl::ModelSelection picked;
  picked.selection = {"route-a", "gpt-x", std::nullopt};
  ASSERT_TRUE(log_->append_best_effort(picked).ok());
  provider_.enqueue(ScriptedReply().text("README tidy-up"));
  launch_title_refresh(tasks, registry_, log_, events_, {"missing-route", "none", std::nullopt},
                       false);
  // Two renames: the user's own and the one that replaces it, which also shows that the refresh is
  // forced.
  ASSERT_TRUE(wait_for_renames(2));
  EXPECT_EQ(renames().back(), (sl::SessionRename{"README tidy-up", RenameSource::kProvider}));
}

// An empty result means that no title is due. Where one is due, the value matches every_prompt:
// false for a title from the first prompt, true for one from all of them.
TEST(TitleDue, TurnStartDecision) {
  const Message human = user("do it");
  const Message assistant = Message::create(Role::kAssistant, {ContentBlock::text("half")});
  Message injected = user("notice");
  injected.source = protocol::source::MessageSource{protocol::source::TimeContext{}};
  struct Case {
    std::string_view what;
    std::vector<sl::LogEntryType> before;
    std::vector<Message> turn;
    std::optional<std::string> parent;
    bool every_prompt;
    std::optional<bool> due;
  };
  // With the first-prompt cadence, an earlier prompt uses up the chance unless its turn ended in
  // "error" or "refused" with no assistant message. A partial answer, an interruption or a turn
  // without an end record all count as used. An injected message and an empty text are both no
  // human text.
  const std::vector<Case> cases = {
      {"first prompt of a session", {}, {human}, std::nullopt, false, false},
      {"subagent", {}, {human}, "parent", false, std::nullopt},
      {"user title", {sl::SessionRename{"t", RenameSource::kUser}}, {human}, std::nullopt, true,
       std::nullopt},
      {"no human text in the turn", {}, {injected, user("")}, std::nullopt, true, std::nullopt},
      {"later prompt, first-prompt cadence", {sl::Message{1, 0, human}}, {human}, std::nullopt,
       false, std::nullopt},
      {"earlier prompt failed to title, still none", {sl::Message{1, 0, human}},
       {human}, std::nullopt, false, std::nullopt},
      {"later prompt, every prompt", {sl::Message{1, 0, human}, sl::SessionRename{"p", RenameSource::kProvider}},
       {human}, std::nullopt, true, true},
      {"fallback title does not block the first", {sl::SessionRename{"f", RenameSource::kFallback}},
       {human}, std::nullopt, false, false},
      // A prompt the model never answered did not title the session.
      {"earlier prompt failed unanswered", {sl::Message{1, 0, human}, sl::TurnEnd{1, "error"}},
       {human}, std::nullopt, false, false},
      {"earlier prompt refused unanswered", {sl::Message{1, 0, human}, sl::TurnEnd{1, "refused"}},
       {human}, std::nullopt, false, false},
      {"earlier prompt failed after a partial answer",
       {sl::Message{1, 0, human}, sl::Message{1, 1, assistant}, sl::TurnEnd{1, "error"}}, {human},
       std::nullopt, false, std::nullopt},
      {"earlier prompt interrupted unanswered", {sl::Message{1, 0, human}, sl::TurnEnd{1, "interrupted"}},
       {human}, std::nullopt, false, std::nullopt},
      {"a failed turn, then an answered one",
       {sl::Message{1, 0, human}, sl::TurnEnd{1, "error"}, sl::Message{2, 0, human},
        sl::Message{2, 1, assistant}, sl::TurnEnd{2, "completed"}},
       {human}, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    std::vector<sl::LogEntry> records;
    // Numbers the records from 1 upwards, in the order they are listed.
    for (const auto& k : c.before) records.push_back(sl::LogEntry::create(records.size() + 1, k, {}));
    EXPECT_EQ(title_due(records, c.parent, c.turn, c.every_prompt), c.due);
  }
}

// The fallback comes from a prompt a client sent, not from what the
// program submits itself, and leaves out the skill's name.
TEST(TitleDue, FallbackTextOfATurn) {
  // The rpc_id is what marks a prompt as sent by a client; the same text without one yields no
  // fallback.
  auto sent = [](std::string text, std::string id = "r1") {
    Message m = user(std::move(text));
    m.rpc_id = std::move(id);
    return m;
  };
  auto skill = [](std::string name) {
    Message m = user("rendered skill");
    m.source = protocol::source::MessageSource{protocol::source::Skill{std::move(name)}};
    return m;
  };
  // A client's prompt without any text. It is passed over, and the next prompt that has text is
  // used.
  Message image = Message::create(Role::kUser, {ContentBlock{protocol::message::ImageData{"image/png", "AA", std::nullopt}}});
  image.rpc_id = "r0";
  struct Case {
    std::string_view what;
    std::vector<Message> turn;
    std::optional<std::string> text;
  };
  // The leading "/review" is removed, along with both spaces after it, because the turn also holds
  // a skill message of that name. With a message for "deploy" instead, the text stays whole. If
  // nothing is left after the name, there is no fallback.
  const std::vector<Case> cases = {
      {"a client's prompt", {sent("Add a login form")}, "Add a login form"},
      {"no rpc id (run, a goal round)", {user("Add a login form")}, std::nullopt},
      {"the first prompt with text", {image, sent("second", "r2"), sent("third", "r3")}, "second"},
      {"a skill's name left out", {sent("/review  check the diff"), skill("review")}, "check the diff"},
      {"only the skill's name", {sent("/review"), skill("review")}, std::nullopt},
      {"another skill's name kept", {sent("/review it"), skill("deploy")}, "/review it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(fallback_title_text(c.turn), c.text);
  }
}

// A turn's title task waits for the turn to say whether the model
// answered: a prompt whose turn failed first titles nothing, and the
// title the next answered prompt gets is about that prompt.
TEST_F(TitlesTest, ATurnsTitleWaitsForTheModelsAnswer) {
  struct Case {
    std::string_view what;
    std::optional<bool> answered;  // nullopt: the turn went away without saying
    bool titled;
  };
  // An explicit false stops everything, the fallback included. A sender that goes away without a
  // word does not: the title is then written as if the model had answered.
  const Case cases[] = {
      {"answered", true, true},
      {"failed before the answer", false, false},
      {"stopped before the answer", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    log_ = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
    (void)titles_announced();
    // Turn 1 fails without an answer, so it neither titles the session nor lends its text to the
    // request made for turn 2.
    ASSERT_TRUE(log_->append_best_effort(sl::Message{1, 0, user("Broken prompt")}).ok());
    ASSERT_TRUE(log_->append_best_effort(sl::TurnEnd{1, "error"}).ok());
    ASSERT_TRUE(log_->append_best_effort(sl::Message{2, 0, user("Working prompt")}).ok());
    const size_t asked = provider_.requests().size();
    if (c.titled) provider_.enqueue(ScriptedReply().text("Working title"));
    auto answer = async::oneshot_channel<bool>();
    TitleRequest r = request(false, false);
    r.fallback = "Working prompt";
    r.answered = std::move(answer.second);
    if (c.answered) {
      // Sent before generation starts; the channel holds the value until the coroutine reads it.
      ASSERT_TRUE(answer.first.send(*c.answered));
    } else {
      // Assigning an empty sender destroys the live one, which closes the channel. Left in place,
      // it would stay open until the end of the loop body, and block_on below would wait for an
      // answer that never comes.
      answer.first = async::OneshotSender<bool>();  // closed unsent
    }
    async::testing::block_on(rt_, generate_session_title(std::move(r)));
    ASSERT_EQ(provider_.requests().size(), asked + (c.titled ? 1 : 0));
    if (!c.titled) {
      EXPECT_TRUE(renames().empty());
      EXPECT_TRUE(titles_announced().empty());
      continue;
    }
    // The order matters: the fallback is written first, so the session has a title while the model
    // is still working, and the provider's title then replaces it.
    EXPECT_EQ(renames(), (std::vector<sl::SessionRename>{{"Working prompt", RenameSource::kFallback},
                                                         {"Working title", RenameSource::kProvider}}));
    EXPECT_EQ(titles_announced(), (std::vector<std::string>{"Working prompt", "Working title"}));
    const std::string body = provider_.bodies().back();
    EXPECT_NE(body.find(R"([{\"text\":\"Working prompt\"}])"), std::string::npos) << body;
    EXPECT_EQ(body.find("Broken prompt"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace brelm::agent
