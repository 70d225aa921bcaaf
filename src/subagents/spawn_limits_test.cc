// Spawning children with the real turn engine over the scripted provider,
// on file logs, at the edges: the depth and concurrency caps, lineage and
// catalog writes that fail, a log that cannot be created, and a parent
// registered under a name of its own.
#include <gtest/gtest.h>

#include "log/capture.h"
#include "persistence/session_log.h"
#include "subagents/test_children.h"
#include "subagents/test_support.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using test::Harness;
using test::Parent;
using test::records_of;
using test::ScriptedReply;

// ---- caps --------------------------------------------------------------------------------

TEST(SpawnCaps, DelegationDepth) {
  // The parent sits at depth 0, so its child would be at depth 1 and the grandchild at depth 2; a
  // spawn passes when the new depth is not above max_depth. With max_depth 1 the child (1) is
  // allowed and the grandchild (2) is refused.
  struct Case {
    uint32_t max_depth;
    bool child_allowed;
    bool grandchild_allowed;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth);
    // Each case gets its own harness, so the registry count checked after a refusal starts from
    // the one parent of that case.
    Harness h;
    config::Config config = h.config();
    config.subagent.max_depth = c.max_depth;
    // max_depth() reads the configuration stored in the spawner, so the cap has to be swapped in
    // before the first spawn.
    h.spawner->set_config(config);
    // The lambda captures nothing and takes what it needs as parameters, because a coroutine frame
    // stores its parameters while captures would stay in the closure object.
    h.run([](Harness& h, const Case& c) -> asio::awaitable<void> {
      Parent p = co_await h.parent();
      const std::string cap = "subagent delegation depth cap reached (max " +
                              std::to_string(c.max_depth) +
                              "): this agent may not spawn further subagents";
      h.answer("first-level task", ScriptedReply().text("child done"));
      // A background child that ends makes its parent take a turn of its own, and that turn needs
      // a scripted reply too.
      h.answer("Background subagent", ScriptedReply().text("noted"));
      auto child = co_await h.spawner->spawn("first-level task", std::nullopt, true, p.id);
      EXPECT_EQ(child.ok(), c.child_allowed);
      if (!child.ok()) {
        EXPECT_EQ(child.error(), cap);
        EXPECT_TRUE(h.actors.list_ids().size() == 1);  // nothing was created
        co_return;
      }
      EXPECT_EQ(child->result,
                "Subagent spawned: " + *child->agent_id + " (running in background)");
      h.answer("second-level task", ScriptedReply().text("grandchild done"));
      // The child's id is passed as the parent, so this spawn is measured one level deeper. It
      // runs in the foreground, which is why the result below is the grandchild's answer and not a
      // notice with an id.
      auto grandchild =
          co_await h.spawner->spawn("second-level task", std::nullopt, false, *child->agent_id);
      EXPECT_EQ(grandchild.ok(), c.grandchild_allowed);
      if (grandchild.ok()) {
        EXPECT_EQ(grandchild->result, "grandchild done");
      } else {
        // The text equals the one for the first level, since it names the configured maximum and
        // not the depth that was asked for.
        EXPECT_EQ(grandchild.error(), cap);
      }
    }(h, c));
  }
}

TEST(SpawnCaps, ThirtyTwoRunningChildrenRefuseTheNext) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    // 32 children running, of any parent (never dispatched, so no harvest
    // takes them).
    std::vector<test::Held> running;
    // The handles are kept in the vector because the status sender of the last one is needed below
    // to end one child's run.
    for (int i = 0; i < 32; ++i) {
      running.push_back(test::hold_child(*h.spawner, "busy " + std::to_string(i), std::nullopt,
                                         true, internal::Status::kRunning, false));
    }
    // This parent has spawned nothing itself, so a refusal here shows that the cap counts across
    // the whole table and not per parent.
    auto refused = co_await h.spawner->spawn("one more", std::nullopt, false, p.id);
    test::expect_error(refused,
                       "subagent concurrency cap reached (max 32 running children): finish or "
                       "await some running subagents before spawning more");
    // The refusal must come before anything is written, or the parent's catalog would name a child
    // that does not exist.
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 0u);
    (void)running.back().status.send(internal::Status::kIdle);  // 31 running
    // The reply is scripted only now, as the refused spawn never reached a model.
    h.answer("one more", ScriptedReply().text("fits"));
    auto allowed = co_await h.spawner->spawn("one more", std::nullopt, false, p.id);
    // With 31 running, the new child is the 32nd and fits: the cap refuses when 32 are already
    // running, not when the new child would make 32.
    EXPECT_TRUE(allowed.ok() && allowed->result == "fits");
  }(h));
}

// ---- what goes wrong with the logs -------------------------------------------------------

TEST(SpawnLogs, RefusedLineageRollsBackAndAMissingFileRunsInMemory) {
  // Declared before the harness, so it is destroyed after it and covers the harness's whole life.
  log::ScopedCapture capture;
  Harness h;
  h.run([](Harness& h, log::ScopedCapture& capture) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    // The parent whose catalog refuses new entries.
    h.factory->refuse = [](const persistence::LogEntryType& kind) {
      return std::holds_alternative<sl::SubagentCatalog>(kind);
    };
    // The hook in force when a log is created stays with that log: this parent goes on refusing
    // catalog entries after the factory's hook has been changed and cleared below.
    Parent fenced = co_await h.parent();
    // Logs created from now on refuse their lineage.
    h.factory->refuse = [](const persistence::LogEntryType& kind) {
      return std::holds_alternative<sl::SessionInit>(kind);
    };
    // The baseline is taken after both parents exist, so any file added later would be one that a
    // failed spawn left behind.
    auto listed = co_await h.factory->list_persisted();
    const size_t files = listed.ok() ? listed->size() : 0;

    // The first parent's log was created with no hook set, so the only write that fails here is
    // the lineage entry in the child's new log.
    auto lineage = co_await h.spawner->spawn("never runs", std::nullopt, false, p.id);
    test::expect_error(lineage,
                       "failed to persist subagent lineage (spawn rolled back): disk full");
    // Clearing the hook lets the next child's log accept its lineage, which moves the failure one
    // step on, to the catalog of the second parent.
    h.factory->refuse = nullptr;
    auto catalog = co_await h.spawner->spawn("never runs", std::nullopt, false, fenced.id);
    test::expect_error(catalog,
                       "failed to record the subagent in the parent's catalog (spawn rolled back): "
                       "disk full");
    // Both child logs are gone, and no child was registered.
    auto after = co_await h.factory->list_persisted();
    EXPECT_EQ(after.ok() ? after->size() : 0, files);
    // The two are the parents themselves.
    EXPECT_EQ(h.actors.list_ids().size(), 2u);
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 0u);

    // A log that cannot be created: the child runs in memory.
    h.factory->failing_creates = 1;
    h.answer("in memory", ScriptedReply().text("still fine"));
    auto spawned = co_await h.spawner->spawn("in memory", std::nullopt, false, p.id);
    EXPECT_TRUE(spawned.ok() && spawned->result == "still fine");
    // A foreground result carries no agent id, so the child is looked up through the parent's
    // catalog.
    const std::optional<std::string> child = Harness::last_child_of(*p.log);
    // The catalog entry is written even though the child has no file, so an id in a catalog does
    // not prove that a log can be reopened.
    EXPECT_TRUE(child && !h.factory->file_of(*base::parse_uuid(*child)));

    std::vector<std::string> seen;
    for (const auto& e : capture.events()) {
      // Other components log during the run as well; without this filter the exact comparison
      // below would depend on them.
      if (e.target == "agent_loop::spawner")
        seen.push_back(std::string(log::level_name(e.level)) + " " + e.message);
    }
    // The order is that of the three spawns. The two rollbacks are errors, while the missing file
    // is only a warning because that child still runs.
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            "ERROR subagent: failed to persist SessionInit lineage entry \u2014 rolling back the "
            "spawn",
            "ERROR subagent: failed to append the parent catalog entry \u2014 rolling back the "
            "spawn",
            "WARN subagent: failed to create the child's session log \u2014 running in memory",
        }));
  }(h, capture));
}

// ---- a parent registered under a name of its own -----------------------------------------

TEST(SpawnNamedParent, ChildrenInheritSettleAndKeepTheParentLive) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    // The registry key differs from the log's id here, so every lookup that starts from a log id
    // must first be translated to the live key.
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
    // The working directory comes from the live parent's metadata, which is found only if the log
    // id leads to the key the parent is registered under.
    EXPECT_EQ(inits.at(0).cwd, h.dir.path().string());
    EXPECT_EQ(records_of<sl::ReadGrants>(*child_log).size(), 1u);
    const std::optional<protocol::ModelSelection> model = h.actors.get_model_selection(child);
    EXPECT_TRUE(model && model->provider == "route-b" && model->model == "big");
    EXPECT_EQ(records_of<sl::SubagentCatalog>(*p.log).size(), 1u);

    // The child's turn settles into the parent.
    std::function<bool()> settled = [&] { return Harness::settlements(*p.log).size() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(settled)));
    // Being idle is not enough, since the parent is also idle before the settlement starts its
    // turn; one recorded turn end shows that the turn has run. The status is asked by key, the log
    // by handle.
    std::function<bool()> parent_idle = [&] {
      auto st = h.actors.get_status(p.key);
      return st && st->get() == internal::Status::kIdle &&
             records_of<sl::TurnEnd>(*p.log).size() == 1;
    };
    EXPECT_TRUE(co_await test::eventually(std::move(parent_idle)));

    // No second key for the parent's log.
    config::Config config = h.config();
    // The same log is offered under its own id while it is live under the name. This must fail, or
    // two sessions would write to one log.
    auto again = co_await actor::session_create(h.actors, std::move(config), p.id,
                                                actor::SessionMetadata{}, nullptr, p.log);
    EXPECT_FALSE(again.ok());

    // Eviction keeps the parent while a child of it runs.
    h.answer("held child task", ScriptedReply().tool_call("g1", "gate", {"{}"}));
    auto held = co_await h.spawner->spawn("held child task", std::nullopt, true, p.id);
    EXPECT_TRUE(held.ok());
    // Once the tool has been entered the child is surely in the middle of a turn; evicting earlier
    // could find it not yet running.
    std::function<bool()> at_gate = [&] { return h.gate->entered() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(at_gate)));
    (void)h.actors.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    (void)h.actors.evict_idle_where(std::chrono::nanoseconds(0), nullptr);
    // With an idle time of zero, one pass may already remove the first child. The second pass
    // shows that the parent stays because of the child at the gate, not because of the finished
    // one.
    EXPECT_TRUE(h.actors.contains(p.key));
    EXPECT_FALSE(h.actors.contains(child));  // an idle child is no reason
  }(h));
}

}  // namespace
}  // namespace brelm::subagents
