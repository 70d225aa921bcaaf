// Background children with the real turn engine on file logs: their turns
// settled to the parent, messages in both directions, the rules of who
// may message whom, and children brought back after they were forgotten,
// ended or the process restarted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "persistence/session_log.h"
#include "subagents/internal/state.h"
#include "subagents/test_support.h"

namespace brelm::subagents {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using internal::Status;
using test::Harness;
using test::Parent;
using test::ScriptedReply;

// The user messages of a log that people and agents wrote, with their
// turns: "turn: text", tagged " [settled]" or " [from sender]" (context
// the engine injects is left out).
std::vector<std::string> user_lines(const persistence::SessionLogStore& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (!m || m->message.role != protocol::Role::kUser) continue;
    std::string line = std::to_string(m->turn) + ": " + m->message.text();
    if (m->message.source) {
      const auto& v = m->message.source->value;
      if (std::holds_alternative<protocol::source::SubagentSettled>(v)) {
        line += " [settled]";
      } else if (const auto* a = std::get_if<protocol::source::AgentMessage>(&v)) {
        line += " [from " + a->sender_id + "]";
      } else {
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

size_t turns_ended(const persistence::SessionLogStore& log) {
  size_t n = 0;
  for (const auto& e : log.entries()) n += std::holds_alternative<sl::TurnEnd>(e.kind) ? 1 : 0;
  return n;
}

bool holds(Harness& h, const std::string& id) {
  std::shared_lock lock(h.spawner->children()->mu);
  return h.spawner->children()->map.contains(id);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Waits until the session's status is idle again.
asio::awaitable<bool> idle(Harness& h, const std::string& id) {
  auto status = h.actors.get_status(id);
  if (!status) co_return false;
  std::function<bool()> is_idle = [status] { return status->get() == Status::kIdle; };
  co_return co_await test::eventually(std::move(is_idle));
}

// Spawns a continuable child of `p` labelled "resident" on `task`,
// answered `answer`, and waits until its first turn has ended and it is
// idle.
asio::awaitable<std::string> resident(Harness& h, const Parent& p, std::string task,
                                      std::string answer) {
  h.answer(task, ScriptedReply().text(std::move(answer)));
  auto spawned = co_await h.spawner->spawn(task, "resident", true, p.id);
  if (!spawned) throw std::runtime_error(spawned.error());
  const std::string id = *spawned->agent_id;
  auto first = co_await h.spawner->await_child(id);
  if (!first) throw std::runtime_error(first.error());
  if (!co_await idle(h, id)) throw std::runtime_error("the child stayed busy");
  co_return id;
}

asio::awaitable<bool> ended_turns(Harness& h, const std::string& id, size_t n) {
  auto log = h.actors.get_log(id);
  if (!log) co_return false;
  std::function<bool()> done = [log, n] { return turns_ended(*log) >= n; };
  co_return co_await test::eventually(std::move(done));
}

// ---- settlement --------------------------------------------------------------------------

TEST(Settlement, AnIdleParentStartsATurnARunningOneIsSteered) {
  for (const bool running : {false, true}) {
    Harness h;
    h.run([](Harness& h, bool running) -> asio::awaitable<void> {
      Parent p = co_await h.parent();
      if (running) {
        // The parent's turn waits at the gate while the child works.
        h.answer("human task", ScriptedReply().tool_call("g1", "gate", {"{}"}));
        std::vector<protocol::Message> prompt;
        prompt.push_back(protocol::Message::create(
            protocol::Role::kUser, {protocol::message::ContentBlock::text("human task")}));
        protocol::op::Op submit{
            protocol::op::Submit{std::move(prompt), std::nullopt, std::nullopt}};
        (void)co_await p.h.op_tx.send(std::move(submit));
        std::function<bool()> at_gate = [&] { return h.gate->entered() == 1; };
        EXPECT_TRUE(co_await test::eventually(std::move(at_gate)));
      }
      h.answer("report task", ScriptedReply().text("report ready"));
      h.answer("Background subagent", ScriptedReply().text("thanks"));
      auto spawned = co_await h.spawner->spawn("report task", "reporter", true, p.id);
      EXPECT_TRUE(spawned.ok());
      if (!spawned.ok()) co_return;
      const std::string child = *spawned->agent_id;
      EXPECT_EQ(spawned->result, "Subagent spawned: " + child + " (running in background)");

      const std::string settled = "1: Background subagent " + child +
                                  " finished and will do no further work unless you send it "
                                  "more.\n\nIts closing message:\nreport ready [settled]";
      if (running) {
        // Steered: it waits for the running turn's next step.
        std::function<bool()> steered = [&] { return p.h.inbox.has_next_steps(); };
        EXPECT_TRUE(co_await test::eventually(std::move(steered)));
        h.gate->open();
      }
      // Either way the parent's first turn reads it: a new turn of an
      // idle parent, the running turn of a busy one.
      std::function<bool()> read = [&] { return turns_ended(*p.log) == 1; };
      EXPECT_TRUE(co_await test::eventually(std::move(read)));
      std::vector<std::string> lines = user_lines(*p.log);
      EXPECT_EQ(lines.back(), settled) << running;
      EXPECT_EQ(Harness::settlements(*p.log).size(), 1u);
    }(h, running));
  }
}

TEST(Settlement, AfterACancelAndEnsureChildLiveEachTurnSettlesOnce) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    h.answer("Background subagent", ScriptedReply().text("ok one"));
    const std::string child = co_await resident(h, p, "resident task", "first");
    std::function<bool()> one = [&] { return Harness::settlements(*p.log).size() == 1; };
    EXPECT_TRUE(co_await test::eventually(std::move(one)));
    EXPECT_EQ(h.spawner->running_watchers(), 1u);

    co_await h.spawner->cancel_children_of(p.id);
    EXPECT_FALSE(holds(h, child));
    EXPECT_TRUE(h.actors.contains(child));  // its session stays, and so does its watcher
    auto ensured = co_await h.spawner->ensure_child_live(p.id, child);
    EXPECT_TRUE(ensured.ok());
    EXPECT_TRUE(holds(h, child));
    EXPECT_EQ(h.spawner->running_watchers(), 1u);  // adopted: no second watcher

    h.answer("again please", ScriptedReply().text("second"));
    h.answer("Background subagent", ScriptedReply().text("ok two"));
    auto sent = co_await h.spawner->send_message(p.id, child, "again please");
    EXPECT_TRUE(sent.ok());
    std::function<bool()> two = [&] {
      return Harness::settlements(*p.log).size() == 2 && turns_ended(*p.log) == 2;
    };
    EXPECT_TRUE(co_await test::eventually(std::move(two)));
    std::vector<std::string> settled = Harness::settlements(*p.log);
    EXPECT_EQ(settled.size(), 2u);
    EXPECT_TRUE(settled.back().ends_with("Its closing message:\nsecond"));
    EXPECT_EQ(h.spawner->running_watchers(), 1u);
  }(h));
}

// ---- messaging a child -------------------------------------------------------------------

TEST(SendMessage, EveryStateOfTheTarget) {
  // (A running child is steered: spawner_test.cc, where the test holds
  // the child's turn.)
  enum class State { kIdle, kOneShot, kEnded, kForgottenLive, kThawed, kBraced };
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"idle continuable: a new turn on its own model", State::kIdle},
      {"idle one-shot: refused", State::kOneShot},
      {"actor ended: registered again", State::kEnded},
      {"live but not held: adopted", State::kForgottenLive},
      {"neither held nor live: thawed from its log", State::kThawed},
      {"braced upper-case id: the canonical child", State::kBraced},
  };
  Harness h;
  h.run([](Harness& h, const Case* cases, size_t n) -> asio::awaitable<void> {
    for (size_t i = 0; i < n; ++i) {
      const Case& c = cases[i];
      const std::string tag = std::to_string(i);
      Parent p = co_await h.parent();
      for (int k = 0; k < 2; ++k) h.answer("Background subagent", ScriptedReply().text("ok"));
      std::string child;
      if (c.state == State::kOneShot) {
        h.answer("single " + tag, ScriptedReply().text("single done"));
        auto once = co_await h.spawner->spawn("single " + tag, std::nullopt, false, p.id);
        EXPECT_TRUE(once.ok()) << c.name;
        child = Harness::last_child_of(*p.log).value_or("");
        EXPECT_TRUE(co_await idle(h, child)) << c.name;
        auto refused = co_await h.spawner->send_message(p.id, child, "more");
        test::expect_error(refused,
                           "agent " + child +
                               " is one-shot and has finished its single turn \u2014 spawn a new "
                               "agent instead of sending it further messages",
                           c.name);
        continue;
      }
      child = co_await resident(h, p, "resident " + tag, "resident done");

      std::string target = child;
      switch (c.state) {
        case State::kEnded: {
          auto ops = h.actors.get_op(child);
          protocol::op::Op shutdown{protocol::op::Shutdown{}};
          (void)co_await ops->send(std::move(shutdown));
          // Its actor has ended once its operations have no receiver.
          std::function<bool()> down = [&] { return ops->is_closed(); };
          EXPECT_TRUE(co_await test::eventually(std::move(down))) << c.name;
          h.actors.remove(child);
          break;
        }
        case State::kForgottenLive:
          co_await h.spawner->cancel_children_of(p.id);
          break;
        case State::kThawed:
        case State::kBraced: {
          co_await h.spawner->cancel_children_of(p.id);
          auto ops = h.actors.get_op(child);
          protocol::op::Op shutdown{protocol::op::Shutdown{}};
          (void)co_await ops->send(std::move(shutdown));
          h.actors.remove(child);
          if (c.state == State::kBraced) target = "{" + upper(child) + "}";
          break;
        }
        default:
          break;
      }

      const std::string message = "message " + tag;
      h.answer(message, ScriptedReply().text("reply " + tag));
      auto sent = co_await h.spawner->send_message(p.id, target, message);
      EXPECT_TRUE(sent.ok()) << c.name << ": " << (sent.ok() ? "" : sent.error());
      if (!sent.ok()) continue;
      EXPECT_TRUE(holds(h, child)) << c.name;
      EXPECT_TRUE(h.actors.contains(child)) << c.name;
      EXPECT_FALSE(h.actors.contains(target) && target != child) << c.name;
      EXPECT_TRUE(co_await ended_turns(h, child, 2)) << c.name;
      std::vector<std::string> lines = user_lines(*h.actors.get_log(child));
      EXPECT_EQ(lines.back(), "2: " + message) << c.name;
      // The second turn asked the parent's model, which the child keeps.
      bool big = false;
      for (const std::string& body : h.step_bodies()) {
        if (body.find(message) != std::string::npos)
          big = body.find("\"model\":\"big\"") != std::string::npos;
      }
      EXPECT_TRUE(big) << c.name;
      auto rows = co_await h.spawner->list(tools::AgentListScope::kChildren, p.id);
      EXPECT_TRUE(rows.ok() && rows->size() == 1) << c.name;
      if (rows.ok() && rows->size() == 1) {
        // A child brought back is recorded anew, under the default label.
        const bool brought_back = c.state == State::kForgottenLive || c.state == State::kThawed ||
                                  c.state == State::kBraced;
        EXPECT_EQ(rows->front().label, brought_back ? "subagent" : "resident") << c.name;
        EXPECT_EQ(rows->front().depth, 1u) << c.name;
        EXPECT_EQ(rows->front().parent, p.id) << c.name;
      }
    }
  }(h, cases, std::size(cases)));
}

TEST(SendMessage, WhoMayWriteToWhom) {
  Harness h;
  h.run([](Harness& h) -> asio::awaitable<void> {
    Parent p = co_await h.parent();
    const std::string child = co_await resident(h, p, "middle task", "middle done");
    // A grandchild of p, spawned by the child.
    h.answer("bottom task", ScriptedReply().text("bottom done"));
    config::Config deeper = h.config();
    deeper.subagent.max_depth = 2;
    h.spawner->set_config(deeper);
    auto grand = co_await h.spawner->spawn("bottom task", std::nullopt, true, child);
    EXPECT_TRUE(grand.ok());
    const std::string grandchild = grand.ok() ? *grand->agent_id : "";
    // A child spawned without a caller has no parent to message it.
    h.answer("orphan task", ScriptedReply().text("orphan done"));
    auto orphan = co_await h.spawner->spawn("orphan task", std::nullopt, true, std::nullopt);
    EXPECT_TRUE(orphan.ok());
    const std::string orphan_id = orphan.ok() ? *orphan->agent_id : "";
    const std::string stranger = base::Uuid::new_v4().to_string();

    auto not_parent = [](const std::string& id) {
      return "UNAUTHORIZED: only the direct parent of agent " + id +
             " may send messages (caller is not the parent)";
    };
    struct Case {
      const char* name;
      std::optional<std::string> caller;
      std::string target;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"root to its grandchild", p.id, grandchild, not_parent(grandchild)},
        {"to a child without a parent", p.id, orphan_id, not_parent(orphan_id)},
        {"a child to itself", child, child, not_parent(child)},
        {"a stranger to a child", stranger, child, not_parent(child)},
        {"no caller", std::nullopt, child,
         "UNAUTHORIZED: send_message requires a known caller session (agent " + child + ")"},
        {"no caller, unknown target", std::nullopt, stranger,
         "UNAUTHORIZED: send_message requires a known caller session (agent " + stranger + ")"},
        {"unknown session", p.id, stranger, "agent " + stranger + " not found"},
        {"not a UUID", p.id, "nope", "agent nope not found"},
        // Not its parent: a message down to p, whose log has no subagent
        // lineage.
        {"to a session without lineage", grandchild, p.id, "agent " + p.id + " not found"},
    };
    for (const Case& c : cases) {
      auto r = co_await h.spawner->send_message(c.caller, c.target, "hello");
      test::expect_error(r, c.error, c.name);
    }
    // The root may still stop its grandchild: interrupting asks for an
    // ancestor, not the direct parent.
    auto stopped = co_await h.spawner->interrupt(p.id, grandchild);
    EXPECT_TRUE(stopped.ok());

    // A continuable child writes to its parent: a new turn of the idle
    // parent; to a parent that is gone, nothing.
    h.answer("Agent " + child + " sent a message", ScriptedReply().text("got it"));
    auto up = co_await h.spawner->send_message(child, p.id, "found it");
    EXPECT_TRUE(up.ok());
    const std::string written =
        ": Agent " + child + " sent a message: found it [from " + child + "]";
    std::function<bool()> heard = [&] {
      std::vector<std::string> lines = user_lines(*p.log);
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.ends_with(written); });
    };
    EXPECT_TRUE(co_await test::eventually(std::move(heard)));
    auto p_ops = h.actors.get_op(p.key);
    protocol::op::Op shutdown{protocol::op::Shutdown{}};
    (void)co_await p_ops->send(std::move(shutdown));
    h.actors.remove(p.key);
    auto lost = co_await h.spawner->send_message(child, p.id, "anyone?");
    test::expect_error(lost,
                       "direct parent " + p.id + " is not live; the message was not delivered");
  }(h));
}

// ---- after a restart ---------------------------------------------------------------------

TEST(SendMessage, AContinuableChildIsThawedFromItsLogAfterARestart) {
  base::test::TempDir sessions;
  std::string parent_id, child_id, one_shot_id;
  {
    Harness before(sessions.path());
    before.run([](Harness& h, std::string& parent_id, std::string& child_id,
                  std::string& one_shot_id) -> asio::awaitable<void> {
      Parent p = co_await h.parent();
      parent_id = p.id;
      h.answer("Background subagent", ScriptedReply().text("ok"));
      child_id = co_await resident(h, p, "remember this", "remembered");
      std::function<bool()> settled = [&] { return turns_ended(*p.log) == 1; };
      EXPECT_TRUE(co_await test::eventually(std::move(settled)));
      h.answer("just once", ScriptedReply().text("once"));
      (void)co_await h.spawner->spawn("just once", std::nullopt, false, p.id);
      one_shot_id = Harness::last_child_of(*p.log).value_or("");
    }(before, parent_id, child_id, one_shot_id));
  }

  // The process again: the parent comes back from its log, the spawner
  // holds nothing.
  Harness after(sessions.path());
  after.run([](Harness& h, const std::string& parent_id, const std::string& child_id,
               const std::string& one_shot_id) -> asio::awaitable<void> {
    auto opened = co_await h.factory->open_log(*base::parse_uuid(parent_id));
    EXPECT_TRUE(opened.ok() && *opened);
    if (!opened.ok() || !*opened) co_return;
    std::shared_ptr<persistence::SessionLogStore> parent_log = std::move(*opened);
    config::Config config = h.config();
    std::shared_ptr<turn_runner::TurnRunner> engine = h.runner();
    auto parent =
        co_await actor::session_create(h.actors, std::move(config), parent_id,
                                       actor::SessionMetadata{}, std::move(engine), parent_log);
    EXPECT_TRUE(parent.ok());

    // Only its parent may bring it back, and only a continuable child.
    const std::string stranger = base::Uuid::new_v4().to_string();
    auto refused = co_await h.spawner->send_message(stranger, child_id, "hi");
    EXPECT_FALSE(refused.ok());
    auto one_shot = co_await h.spawner->send_message(parent_id, one_shot_id, "hi");
    test::expect_error(one_shot, "UNAUTHORIZED: only the direct parent of agent " + one_shot_id +
                                     " may send messages (caller is not the parent)");
    EXPECT_FALSE(h.actors.contains(child_id));

    h.answer("what did you remember", ScriptedReply().text("this"));
    h.answer("Background subagent", ScriptedReply().text("ok"));
    auto sent =
        co_await h.spawner->send_message(parent_id, upper(child_id), "what did you remember");
    EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error());
    EXPECT_TRUE(h.actors.contains(child_id));
    EXPECT_FALSE(h.actors.contains(upper(child_id)));
    EXPECT_TRUE(co_await ended_turns(h, child_id, 2));
    std::function<bool()> settled = [&] { return Harness::settlements(*parent_log).size() == 2; };
    EXPECT_TRUE(co_await test::eventually(std::move(settled)));
    EXPECT_TRUE(Harness::settlements(*parent_log).back().ends_with("Its closing message:\nthis"));
    auto rows = co_await h.spawner->list(tools::AgentListScope::kChildren, parent_id);
    EXPECT_TRUE(rows.ok() && rows->size() == 1 && rows->front().label == "subagent" &&
                rows->front().depth == 1u);
  }(after, parent_id, child_id, one_shot_id));
}

}  // namespace
}  // namespace brelm::subagents
