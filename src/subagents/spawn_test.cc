// Spawning children with the real turn engine over the scripted provider,
// on file logs: what a child's and its parent's logs record, the endings a
// parent is told, a waiter that goes away, a child whose actor ended.
#include <gtest/gtest.h>

#include "async/task.h"
#include "persistence/session_log.h"
#include "subagents/internal/state.h"
#include "subagents/test_support.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using test::Harness;
using test::Parent;
using test::records_of;
using test::ScriptedReply;
using tools::SubagentStopReason;

// The kinds of a log's records up to its first turn, by tag.
std::vector<std::string> opening_tags(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    // A log without a turn yields all its tags. Stopping at the first turn keeps the comparison
    // independent of how far the child has run.
    if (std::holds_alternative<sl::TurnStart>(e.kind)) break;
    out.emplace_back(sl::entry_tag(e.kind));
  }
  return out;
}

// What a child's log holds before its first turn.
std::vector<std::string> opening_of(bool forked) {
  std::vector<std::string> tags;
  // One tag for each seed message the test passes to fork, then the mark that separates seeds from
  // the child's own records. A test with another number of seeds needs another list.
  if (forked) tags = {"message", "message", "seed_boundary"};
  // The order counts, as the result is compared as a whole vector.
  for (const char* tag : {"session_init", "read_grants", "model_selection", "session_rename"}) {
    tags.emplace_back(tag);
  }
  return tags;
}

protocol::Message said(protocol::Role role, std::string text) {
  return protocol::Message::create(role, {protocol::message::ContentBlock::text(std::move(text))});
}

TEST(Spawn, OneShotChildAnswersWithItsLineageInBothLogs) {
  struct Case {
    const char* name;
    bool fork;
    // Only a missing label gets the default: nullopt becomes "subagent", while three spaces are a
    // label and stay as they are.
    std::optional<std::string> label;
    std::string want_label;
  };
  const Case cases[] = {
      {"spawn, no label", false, std::nullopt, "subagent"},
      {"fork, blank label kept", true, "   ", "   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.run([](Harness& h, const Case& c) -> asio::awaitable<void> {
      std::vector<std::string> granted(1, "/granted/a");
      Parent p = co_await h.parent(std::nullopt, std::move(granted));
      // The reply is sent in two pieces to show that they end up in one text block. Separate
      // blocks would be joined with a line break, and the result would not be "there are three".
      h.answer("count the files", ScriptedReply().text("there are ").text("three"));
      // Starts as a failure, so that a branch that forgot to assign it could not pass the check
      // below.
      tools::SpawnerResult<tools::SubagentOutcome> r =
          tools::SpawnerResult<tools::SubagentOutcome>(base::Fail(std::string("not run")));
      if (c.fork) {
        std::vector<protocol::Message> seeds;
        seeds.push_back(said(protocol::Role::kUser, "earlier question"));
        seeds.push_back(said(protocol::Role::kAssistant, "earlier answer"));
        auto forked =
            co_await h.spawner->fork("count the files", c.label, false, std::move(seeds), p.id);
        r = std::move(forked);
      } else {
        auto spawned = co_await h.spawner->spawn("count the files", c.label, false, p.id);
        r = std::move(spawned);
      }
      EXPECT_TRUE(r.ok());
      if (!r.ok()) co_return;
      EXPECT_EQ(r->result, "there are three");
      // A one-shot child cannot be messaged again, so no id is handed out.
      EXPECT_EQ(r->agent_id, std::nullopt);
      EXPECT_EQ(r->stop_reason, SubagentStopReason::kCompleted);

      // The parent's catalog names the child; the child's log tells its
      // lineage before its first turn.
      const std::optional<std::string> child = Harness::last_child_of(*p.log);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return;
      // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(child->size(), 36u);
      // The expected record is compared as a vector of one, so a second catalog entry for the same
      // child would fail as well as a wrong field.
      sl::SubagentCatalog catalog;
      catalog.child_id = *child;
      catalog.label = c.want_label;
      catalog.mode = "one-shot";
      EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log),
                std::vector<sl::SubagentCatalog>(1, catalog));
      auto child_log = h.actors.get_log(*child);
      EXPECT_TRUE(child_log);
      if (!child_log) co_return;
      std::vector<std::string> opening = opening_tags(*child_log);
      const std::vector<std::string> want_opening = opening_of(c.fork);
      EXPECT_EQ(opening, want_opening);

      sl::SessionInit init;
      init.cwd = h.dir.path().string();
      init.agent_preset = "standard";
      init.parent_session = p.id;
      // Taken over from the live parent's metadata by child_config, not from the spawner's own
      // configuration.
      init.sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
      // child_config sets this for every child, whatever policy the parent has.
      init.approval_policy = protocol::ApprovalPolicy::kNever;
      init.origin = protocol::SessionOrigin::kSubagent;
      // The parent has no depth of its own and counts as 0, so its child is at 1.
      init.delegation_depth = 1;
      // The parent is at the top of its tree, so root and parent are the same id here; they would
      // differ for a grandchild.
      init.root_session = p.id;
      EXPECT_EQ(records_of<sl::SessionInit>(*child_log), std::vector<sl::SessionInit>(1, init));
      sl::ReadGrants grants;
      // The grant given to the parent above has to reach the child's log, in its opening records.
      grants.paths.push_back("/granted/a");
      EXPECT_EQ(records_of<sl::ReadGrants>(*child_log), std::vector<sl::ReadGrants>(1, grants));
      sl::ModelSelection model;
      model.selection = protocol::ModelSelection{"route-b", "big", std::nullopt};
      model.llm_api = config::LlmApi::kOpenAiCompletions;
      EXPECT_EQ(records_of<sl::ModelSelection>(*child_log),
                std::vector<sl::ModelSelection>(1, model));
      sl::SessionRename title;
      // With no other title at hand the task text serves as one, which the fallback source
      // records.
      title.title = "count the files";
      title.source = sl::RenameSource::kFallback;
      // Only the first rename is compared, so a later one would not disturb the test.
      EXPECT_EQ(records_of<sl::SessionRename>(*child_log).front(), title);
      // The child asked the parent's model, and its log is a file.
      bool asked_big = false;
      for (const std::string& body : h.step_bodies()) {
        // The task text picks out the child's own requests, as the harness collects the bodies of
        // all steps.
        if (body.find("count the files") != std::string::npos) {
          asked_big = body.find("\"model\":\"big\"") != std::string::npos;
        }
      }
      EXPECT_TRUE(asked_big);
      EXPECT_TRUE(h.factory->file_of(*base::parse_uuid(*child)).has_value());

      // A one-shot child is never listed; once harvested, it is forgotten.
      std::function<bool()> idle = [&] {
        // The answer can reach the waiter before the actor's status has changed, and a child that
        // still counts as running is not harvested. Hence the wait before the list below.
        auto st = h.actors.get_status(*child);
        return st && st->get() == internal::Status::kIdle;
      };
      EXPECT_TRUE(co_await test::eventually(std::move(idle)));
      // Listing harvests first, and it is this call that drops the finished one-shot child. The
      // check of the table has to come after it.
      auto listed = co_await h.spawner->list(tools::AgentListScope::kChildren, p.id);
      EXPECT_TRUE(listed.ok() && listed->empty());
      // The table may only be read under its mutex. Nothing is awaited from here on, so the lock
      // is not held across a suspension.
      std::shared_lock lock(h.spawner->children()->mu);
      EXPECT_FALSE(h.spawner->children()->map.contains(*child));
    }(h, c));
  }
}

TEST(Spawn, EveryEndingOfTheChildsTurn) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    // A prefix is enough because the error case continues with a cause whose wording is not fixed
    // here.
    std::string text;  // a prefix of the result
    SubagentStopReason reason;
  };
  // One streamed chunk whose finish reason is content_filter, then the end marker of the stream.
  const std::string content_filter =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"content_filter\"}]}\n\n"
      "data: [DONE]\n\n";
  // What becomes of partial text differs: a reply cut at the token limit keeps "cut sh", while a
  // refused one loses its "no" and reports a fixed notice.
  const Case cases[] = {
      {"completed", ScriptedReply().text("all done"), "all done", SubagentStopReason::kCompleted},
      {"max-tokens", ScriptedReply().text("cut sh").finish(ScriptedReply::End::kLength), "cut sh",
       SubagentStopReason::kMaxTokens},
      {"refused", ScriptedReply().text("no").raw_event(content_filter).unfinished(),
       "subagent output was blocked by the provider (content filter)",
       SubagentStopReason::kRefusal},
      {"error", ScriptedReply::http_error(400, "{\"error\":{\"message\":\"bad request\"}}"),
       "subagent turn failed: ", SubagentStopReason::kError},
  };
  Harness h;
  h.run([](Harness& h, const Case* cases, size_t n) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    for (size_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      // Each case has its own task text, so that a scripted reply cannot answer the spawn of
      // another case on the shared harness.
      const std::string task = std::string("ending task ") + c.name;
      h.answer(task, c.reply);
      auto r = co_await h.spawner->spawn(task, std::nullopt, false, p.id);
      // A turn that ends badly is still a successful call: the ending is told in stop_reason, and
      // a failed result is left for spawns that did not take place.
      EXPECT_TRUE(r.ok()) << c.name;
      if (!r.ok()) continue;
      // A result shorter than the expected prefix is no problem for substr, since it starts at 0
      // and clamps the length; the comparison then simply fails.
      EXPECT_EQ(r->result.substr(0, c.text.size()), c.text) << c.name << ": " << r->result;
      EXPECT_EQ(r->stop_reason, c.reason) << c.name;
    }
  }(h, cases, std::size(cases)));
}

TEST(Spawn, ACancelledWaiterInterruptsTheChild) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    // The reply stalls after its first text, so the turn is still open when the waiter is aborted.
    h.answer("a long task", ScriptedReply().text("working").stall());
    const auto ex = co_await asio::this_coro::executor;
    // The parent's id is taken by value, so the detached coroutine's frame owns it.
    auto waiter = async::spawn(ex, [](Harness& h, std::string parent) -> asio::awaitable<void> {
      (void)co_await h.spawner->spawn("a long task", std::nullopt, false, parent);
    }(h, p.id));
    // Filled in by the polling function below, since the id is known only once the catalog entry
    // has been written.
    std::optional<std::string> child;
    std::function<bool()> streaming = [&] {
      child = Harness::last_child_of(*p.log);
      if (!child) return false;
      auto snap = h.actors.get_stream_snapshot(*child);
      // Seeing the text in the stream proves that the turn has begun, so the abort hits a working
      // child and not the spawn itself.
      return snap && snap->text == "working";
    };
    EXPECT_TRUE(co_await test::eventually(std::move(streaming)));
    if (!child) co_return;
    // The child is an actor of its own and would go on after its waiter is gone. Only an interrupt
    // sent on the waiter's behalf can end its turn.
    waiter.abort();
    auto log = h.actors.get_log(*child);
    std::function<bool()> interrupted = [&] {
      // Before the interrupt arrives there may be no turn end at all, so emptiness is checked
      // before back().
      auto ends = records_of<sl::TurnEnd>(*log);
      return !ends.empty() && ends.back().reason == "interrupted";
    };
    EXPECT_TRUE(co_await test::eventually(std::move(interrupted)));
  }(h));
}

TEST(Spawn, DeliveringToAChildWhoseActorEndedForgetsItsSessionAndLog) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    std::vector<protocol::Message> no_seeds;
    auto created = co_await h.spawner->spawn_child("doomed", p.id, std::move(no_seeds), true);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) co_return;
    const std::string child = *created;
    const base::Uuid uuid = *base::parse_uuid(child);
    // Checked here so that the missing file at the end means it was removed, not that it never
    // existed.
    EXPECT_TRUE(h.factory->file_of(uuid).has_value());
    // The sender is kept from before the shutdown, as its channel is what tells when the actor has
    // ended.
    auto ops = h.actors.get_op(child);
    protocol::op::Op shutdown{protocol::op::Shutdown{}};
    (void)co_await ops->send(std::move(shutdown));
    // A sent shutdown is only queued. Delivering before the channel closes could still succeed.
    std::function<bool()> ended = [&] { return ops->is_closed(); };
    EXPECT_TRUE(co_await test::eventually(std::move(ended)));

    std::vector<protocol::Message> group;
    group.push_back(said(protocol::Role::kUser, "anyone there?"));
    protocol::op::Op prompt{protocol::op::Submit{std::move(group), std::nullopt, std::nullopt}};
    auto delivered = co_await h.spawner->deliver_op(child, std::move(prompt));
    test::expect_error(delivered, "agent " + child + " shut down: channel closed");
    // The failed delivery has to clear three places: the registry, the log file and the spawner's
    // table.
    EXPECT_FALSE(h.actors.contains(child));
    EXPECT_FALSE(h.factory->file_of(uuid).has_value());
    std::shared_lock lock(h.spawner->children()->mu);
    EXPECT_FALSE(h.spawner->children()->map.contains(child));
  }(h));
}

}  // namespace
}  // namespace brelm::subagents
