// Spawning children with the real turn engine over the scripted provider,
// on file logs: what a child's and its parent's logs record, the endings a
// parent is told, the caps, the rollbacks, and a parent registered under
// a name of its own.
#include <gtest/gtest.h>

#include "async/task.h"
#include "log/capture.h"
#include "persistence/session_log.h"
#include "subagents/internal/state.h"
#include "subagents/test_support.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using test::Harness;
using test::Parent;
using test::ScriptedReply;
using tools::SubagentStopReason;

template <class Kind>
std::vector<Kind> records_of(const persistence::SessionLogStore& log) {
  std::vector<Kind> out;
  for (const auto& e : log.entries()) {
    if (const auto* k = std::get_if<Kind>(&e.kind)) out.push_back(*k);
  }
  return out;
}

// The kinds of a log's records up to its first turn, by tag.
std::vector<std::string> opening_tags(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (std::holds_alternative<sl::TurnStart>(e.kind)) break;
    out.emplace_back(sl::entry_tag(e.kind));
  }
  return out;
}

// What a child's log holds before its first turn.
std::vector<std::string> opening_of(bool forked) {
  std::vector<std::string> tags;
  if (forked) tags = {"message", "message", "seed_boundary"};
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
      h.answer("count the files", ScriptedReply().text("there are ").text("three"));
      tools::SpawnerResult<tools::SubagentOutcome> r = tools::SpawnerResult<tools::SubagentOutcome>(
          base::Fail(std::string("not run")));
      if (c.fork) {
        std::vector<protocol::Message> seeds;
        seeds.push_back(said(protocol::Role::kUser, "earlier question"));
        seeds.push_back(said(protocol::Role::kAssistant, "earlier answer"));
        auto forked = co_await h.spawner->fork("count the files", c.label, false, std::move(seeds), p.id);
        r = std::move(forked);
      } else {
        auto spawned = co_await h.spawner->spawn("count the files", c.label, false, p.id);
        r = std::move(spawned);
      }
      EXPECT_TRUE(r.ok());
      if (!r.ok()) co_return;
      EXPECT_EQ(r->result, "there are three");
      EXPECT_EQ(r->agent_id, std::nullopt);
      EXPECT_EQ(r->stop_reason, SubagentStopReason::kCompleted);

      // The parent's catalog names the child; the child's log tells its
      // lineage before its first turn.
      const std::optional<std::string> child = Harness::last_child_of(*p.log);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return;
      EXPECT_EQ(child->size(), 36u);
      sl::SubagentCatalog catalog;
      catalog.child_id = *child;
      catalog.label = c.want_label;
      catalog.mode = "one-shot";
      EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log), std::vector<sl::SubagentCatalog>(1, catalog));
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
      init.sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
      init.approval_policy = protocol::ApprovalPolicy::kNever;
      init.origin = protocol::SessionOrigin::kSubagent;
      init.delegation_depth = 1;
      init.root_session = p.id;
      EXPECT_EQ(records_of<sl::SessionInit>(*child_log), std::vector<sl::SessionInit>(1, init));
      sl::ReadGrants grants;
      grants.paths.push_back("/granted/a");
      EXPECT_EQ(records_of<sl::ReadGrants>(*child_log), std::vector<sl::ReadGrants>(1, grants));
      sl::ModelSelection model;
      model.selection = protocol::ModelSelection{"route-b", "big", std::nullopt};
      model.llm_api = config::LlmApi::kOpenAiCompletions;
      EXPECT_EQ(records_of<sl::ModelSelection>(*child_log), std::vector<sl::ModelSelection>(1, model));
      sl::SessionRename title;
      title.title = "count the files";
      title.source = sl::RenameSource::kFallback;
      EXPECT_EQ(records_of<sl::SessionRename>(*child_log).front(), title);
      // The child asked the parent's model, and its log is a file.
      bool asked_big = false;
      for (const std::string& body : h.turn.step_bodies()) {
        if (body.find("count the files") != std::string::npos) {
          asked_big = body.find("\"model\":\"big\"") != std::string::npos;
        }
      }
      EXPECT_TRUE(asked_big);
      EXPECT_TRUE(h.factory->file_of(*base::parse_uuid(*child)).has_value());

      // A one-shot child is never listed; once harvested, it is forgotten.
      std::function<bool()> idle = [&] {
        auto st = h.actors.get_status(*child);
        return st && st->get() == internal::Status::kIdle;
      };
      EXPECT_TRUE(co_await test::eventually(std::move(idle)));
      auto listed = co_await h.spawner->list(tools::AgentListScope::kChildren, p.id);
      EXPECT_TRUE(listed.ok() && listed->empty());
      std::shared_lock lock(h.spawner->children()->mu);
      EXPECT_FALSE(h.spawner->children()->map.contains(*child));
    }(h, c));
  }
}

TEST(Spawn, EveryEndingOfTheChildsTurn) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string text;  // a prefix of the result
    SubagentStopReason reason;
  };
  const std::string content_filter =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"content_filter\"}]}\n\n"
      "data: [DONE]\n\n";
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
      const std::string task = std::string("ending task ") + c.name;
      h.answer(task, c.reply);
      auto r = co_await h.spawner->spawn(task, std::nullopt, false, p.id);
      EXPECT_TRUE(r.ok()) << c.name;
      if (!r.ok()) continue;
      EXPECT_EQ(r->result.substr(0, c.text.size()), c.text) << c.name << ": " << r->result;
      EXPECT_EQ(r->stop_reason, c.reason) << c.name;
    }
  }(h, cases, std::size(cases)));
}

TEST(Spawn, ACancelledWaiterInterruptsTheChild) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    h.answer("a long task", ScriptedReply().text("working").stall());
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = async::spawn(ex, [](Harness& h, std::string parent) -> asio::awaitable<void> {
      (void)co_await h.spawner->spawn("a long task", std::nullopt, false, parent);
    }(h, p.id));
    std::optional<std::string> child;
    std::function<bool()> streaming = [&] {
      child = Harness::last_child_of(*p.log);
      if (!child) return false;
      auto snap = h.actors.get_stream_snapshot(*child);
      return snap && snap->text == "working";
    };
    EXPECT_TRUE(co_await test::eventually(std::move(streaming)));
    if (!child) co_return;
    waiter.abort();
    auto log = h.actors.get_log(*child);
    std::function<bool()> interrupted = [&] {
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
    EXPECT_TRUE(h.factory->file_of(uuid).has_value());
    auto ops = h.actors.get_op(child);
    protocol::op::Op shutdown{protocol::op::Shutdown{}};
    (void)co_await ops->send(std::move(shutdown));
    std::function<bool()> ended = [&] { return ops->is_closed(); };
    EXPECT_TRUE(co_await test::eventually(std::move(ended)));

    std::vector<protocol::Message> group;
    group.push_back(said(protocol::Role::kUser, "anyone there?"));
    protocol::op::Op prompt{protocol::op::Submit{std::move(group), std::nullopt, std::nullopt}};
    auto delivered = co_await h.spawner->deliver_op(child, std::move(prompt));
    test::expect_error(delivered, "agent " + child + " shut down: channel closed");
    EXPECT_FALSE(h.actors.contains(child));
    EXPECT_FALSE(h.factory->file_of(uuid).has_value());
    std::shared_lock lock(h.spawner->children()->mu);
    EXPECT_FALSE(h.spawner->children()->map.contains(child));
  }(h));
}

// ---- caps --------------------------------------------------------------------------------

TEST(SpawnCaps, DelegationDepth) {
  struct Case {
    uint32_t max_depth;
    bool child_allowed;
    bool grandchild_allowed;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth);
    Harness h;
    config::Config config = h.turn.config;
    config.subagent.max_depth = c.max_depth;
    h.spawner->set_config(config);
    h.run([](Harness& h, const Case& c) -> asio::awaitable<void> {
      Parent p = co_await h.parent();
      const std::string cap = "subagent delegation depth cap reached (max " +
                              std::to_string(c.max_depth) +
                              "): this agent may not spawn further subagents";
      h.answer("first-level task", ScriptedReply().text("child done"));
      h.answer("Background subagent", ScriptedReply().text("noted"));
      auto child = co_await h.spawner->spawn("first-level task", std::nullopt, true, p.id);
      EXPECT_EQ(child.ok(), c.child_allowed);
      if (!child.ok()) {
        EXPECT_EQ(child.error(), cap);
        EXPECT_TRUE(h.actors.list_ids().size() == 1);  // nothing was created
        co_return;
      }
      EXPECT_EQ(child->result, "Subagent spawned: " + *child->agent_id + " (running in background)");
      h.answer("second-level task", ScriptedReply().text("grandchild done"));
      auto grandchild = co_await h.spawner->spawn("second-level task", std::nullopt, false,
                                                  *child->agent_id);
      EXPECT_EQ(grandchild.ok(), c.grandchild_allowed);
      if (grandchild.ok()) {
        EXPECT_EQ(grandchild->result, "grandchild done");
      } else {
        EXPECT_EQ(grandchild.error(), cap);
      }
    }(h, c));
  }
}

TEST(SpawnCaps, ThirtyTwoRunningChildrenRefuseTheNext) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    // 32 children running, of any parent.
    std::vector<async::WatchSender<internal::Status>> running;
    std::vector<async::Receiver<internal::Op>> ops;
    for (int i = 0; i < 32; ++i) {
      auto [ops_tx, ops_rx] = async::channel<internal::Op>(1);
      auto [status_tx, status_rx] = async::watch_channel<internal::Status>(internal::Status::kRunning);
      internal::Child c;
      c.log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
      c.ops = std::move(ops_tx);
      c.status = std::move(status_rx);
      std::unique_lock lock(h.spawner->children()->mu);
      h.spawner->children()->map.emplace(c.log->session_id().to_string(), std::move(c));
      running.push_back(std::move(status_tx));
      ops.push_back(std::move(ops_rx));
    }
    auto refused = co_await h.spawner->spawn("one more", std::nullopt, false, p.id);
    test::expect_error(refused,
                       "subagent concurrency cap reached (max 32 running children): finish or "
                       "await some running subagents before spawning more");
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 0u);
    (void)running.back().send(internal::Status::kIdle);  // 31 running
    h.answer("one more", ScriptedReply().text("fits"));
    auto allowed = co_await h.spawner->spawn("one more", std::nullopt, false, p.id);
    EXPECT_TRUE(allowed.ok() && allowed->result == "fits");
  }(h));
}

// ---- what goes wrong with the logs -------------------------------------------------------

TEST(SpawnLogs, RefusedLineageRollsBackAndAMissingFileRunsInMemory) {
  log::ScopedCapture capture;
  Harness h;
  h.run([](Harness& h, log::ScopedCapture& capture) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    // The parent whose catalog refuses new entries.
    h.factory->refuse = [](const persistence::LogEntryType& kind) {
      return std::holds_alternative<sl::SubagentCatalog>(kind);
    };
    Parent fenced = co_await h.parent();
    // Logs created from now on refuse their lineage.
    h.factory->refuse = [](const persistence::LogEntryType& kind) {
      return std::holds_alternative<sl::SessionInit>(kind);
    };
    auto listed = co_await h.factory->list_persisted();
    const size_t files = listed.ok() ? listed->size() : 0;

    auto lineage = co_await h.spawner->spawn("never runs", std::nullopt, false, p.id);
    test::expect_error(lineage, "failed to persist subagent lineage (spawn rolled back): disk full");
    h.factory->refuse = nullptr;
    auto catalog = co_await h.spawner->spawn("never runs", std::nullopt, false, fenced.id);
    test::expect_error(catalog,
                       "failed to record the subagent in the parent's catalog (spawn rolled back): "
                       "disk full");
    // Both child logs are gone, and no child was registered.
    auto after = co_await h.factory->list_persisted();
    EXPECT_EQ(after.ok() ? after->size() : 0, files);
    EXPECT_EQ(h.actors.list_ids().size(), 2u);
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 0u);

    // A log that cannot be created: the child runs in memory.
    h.factory->failing_creates = 1;
    h.answer("in memory", ScriptedReply().text("still fine"));
    auto spawned = co_await h.spawner->spawn("in memory", std::nullopt, false, p.id);
    EXPECT_TRUE(spawned.ok() && spawned->result == "still fine");
    const std::optional<std::string> child = Harness::last_child_of(*p.log);
    EXPECT_TRUE(child && !h.factory->file_of(*base::parse_uuid(*child)));

    std::vector<std::string> seen;
    for (const auto& e : capture.events()) {
      if (e.target == "agent_loop::spawner") seen.push_back(std::string(log::level_name(e.level)) + " " + e.message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "ERROR subagent: failed to persist SessionInit lineage entry \u2014 rolling back the spawn",
                        "ERROR subagent: failed to append the parent catalog entry \u2014 rolling back the spawn",
                        "WARN subagent: failed to create the child's session log \u2014 running in memory",
                    }));
  }(h, capture));
}

// ---- a parent registered under a name of its own -----------------------------------------

TEST(SpawnNamedParent, ChildrenInheritSettleAndKeepTheParentLive) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    const std::string name = "headless-" + base::Uuid::new_v4().to_string();
    std::vector<std::string> granted(1, "/granted/b");
    Parent p = co_await h.parent(name, std::move(granted));
    EXPECT_NE(p.key, p.id);

    // Tools name the parent by its log id.
    h.answer("named child task", ScriptedReply().text("named child done"));
    h.answer("Background subagent", ScriptedReply().text("thanks"));
    auto spawned = co_await h.spawner->spawn("named child task", std::nullopt, true, p.id);
    EXPECT_TRUE(spawned.ok());
    if (!spawned.ok()) co_return;
    const std::string child = *spawned->agent_id;
    auto child_log = h.actors.get_log(child);
    auto inits = records_of<sl::SessionInit>(*child_log);
    EXPECT_EQ(inits.at(0).cwd, h.dir.path().string());
    EXPECT_EQ(records_of<sl::ReadGrants>(*child_log).size(), 1u);
    const std::optional<protocol::ModelSelection> model = h.actors.get_model_selection(child);
    EXPECT_TRUE(model && model->provider == "route-b" && model->model == "big");
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 1u);

    // The child's turn settles into the parent.
    std::function<bool()> settled = [&] { return Harness::settlements(*p.log).size() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(settled)));
    std::function<bool()> parent_idle = [&] {
      auto st = h.actors.get_status(p.key);
      return st && st->get() == internal::Status::kIdle && records_of<sl::TurnEnd>(*p.log).size() == 1;
    };
    EXPECT_TRUE(co_await test::eventually(std::move(parent_idle)));

    // No second key for the parent's log.
    config::Config config = h.turn.config;
    auto again = co_await actor::session_create(h.actors, std::move(config), p.id,
                                                actor::SessionMetadata{}, nullptr, p.log);
    EXPECT_FALSE(again.ok());

    // Eviction keeps the parent while a child of it runs.
    h.answer("held child task", ScriptedReply().tool_call("g1", "gate", {"{}"}));
    auto held = co_await h.spawner->spawn("held child task", std::nullopt, true, p.id);
    EXPECT_TRUE(held.ok());
    std::function<bool()> at_gate = [&] { return h.gate->entered() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(at_gate)));
    (void)h.actors.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    (void)h.actors.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    EXPECT_TRUE(h.actors.contains(p.key));
    EXPECT_FALSE(h.actors.contains(child));  // an idle child is no reason
  }(h));
}

}  // namespace
}  // namespace brelm::subagents
