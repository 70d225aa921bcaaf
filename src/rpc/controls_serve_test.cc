// The session controls through the real `brelm serve` on loopback: history
// pages, model selection, queue edits and configuration changes, against
// the real service graph with the scripted model provider.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "base/uuid.h"
#include "config/llm.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "routes/models_cache.h"
#include "rpc/serve_client_test.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"

namespace brelm::rpc {
namespace {

using namespace serve_test;
using testing::ScriptedReply;

// A log of `n` user messages ("m0", "m1", ...; `word` in place of "m",
// each followed by `pad` bytes) written before the server starts, as a
// session of an earlier run left it.
void seed_log(const ScriptedHome& h, const base::Uuid& id, int n, const std::string& word = "m",
              size_t pad = 0) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
  persistence::AsyncLocalFsFactory factory(
      rt.blocking(), persistence::LocalFactoryOptions::from_config(h.home / "sessions", {}));
  auto created = rt.block_on(factory.create_log(id, std::nullopt));
  ASSERT_TRUE(created && *created);
  for (int i = 0; i < n; ++i) {
    protocol::Message m = protocol::Message::create(
        protocol::Role::kUser,
        {protocol::message::ContentBlock::text(word + std::to_string(i) + std::string(pad, 'y'))});
    auto appended = rt.block_on((*created)->append(session_log::LogEntryType(session_log::Message{0, 0, m})));
    ASSERT_TRUE(appended);
  }
  rt.block_on(factory.flush_all());
}

// A subagent's child as its parent's run left it: a log whose
// session_init names its parent.
void seed_child(const ScriptedHome& h, const std::string& id, const std::string& parent,
                bool continuable) {
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1});
  persistence::AsyncLocalFsFactory factory(
      rt.blocking(), persistence::LocalFactoryOptions::from_config(h.home / "sessions", {}));
  auto created = rt.block_on(factory.create_log(server::session_uuid(id), std::nullopt));
  ASSERT_TRUE(created && *created);
  session_log::SessionInit init;
  init.parent_session = parent;
  init.origin = protocol::SessionOrigin::kSubagent;
  init.continuable = continuable;
  ASSERT_TRUE(rt.block_on((*created)->append(session_log::LogEntryType(init))));
  rt.block_on(factory.flush_all());
}

std::vector<uint64_t> seqs_of(const json::Value& page) {
  std::vector<uint64_t> out;
  for (const json::Value& event : page.find("records")->as_array()) {
    out.push_back(event.find("seq")->as_u64());
  }
  return out;
}

json::Value page(const ServeProcess& s, const std::string& id, const char* direction,
                 std::optional<uint64_t> anchor, std::optional<uint64_t> limit = std::nullopt) {
  json::Object args{{"session_id", id}};
  if (direction != nullptr) args.insert_or_assign("direction", direction);
  if (anchor) args.insert_or_assign("anchor_seq", json::Value(*anchor));
  if (limit) args.insert_or_assign("limit", json::Value(*limit));
  return rpc(s, "session/page", args);
}

std::optional<uint64_t> cursor_of(const json::Value& page) {
  const json::Value* c = page.find("next_cursor");
  if (c == nullptr) return std::nullopt;
  return c->as_u64();
}

bool has_more(const json::Value& page) { return page.find("has_more")->as_bool(); }

TEST(RpcSessionPage, BackwardAndForwardPagesOfAColdLog) {
  ScriptedHome h;
  const base::Uuid id = server::session_uuid("paged");
  seed_log(h, id, 250);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  // Backward from the newest: the cursor record opens the next page again.
  const json::Value first = ok_value(page(s, "paged", nullptr, std::nullopt));
  const std::vector<uint64_t> newest = seqs_of(first);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_GT(newest.front(), newest.back());
  EXPECT_TRUE(has_more(first));
  ASSERT_EQ(cursor_of(first), newest.back());
  EXPECT_EQ(text_of(*first.find("header"), "id"), "paged");
  EXPECT_EQ(first.find("header")->find("version")->as_u64(), 3u);
  const json::Value second = ok_value(page(s, "paged", "backward", cursor_of(first)));
  const std::vector<uint64_t> older = seqs_of(second);
  ASSERT_EQ(older.size(), 100u);
  EXPECT_EQ(older.front(), newest.back());
  const json::Value third = ok_value(page(s, "paged", "backward", cursor_of(second)));
  EXPECT_EQ(seqs_of(third).size(), 250u - 99 - 99);
  EXPECT_FALSE(has_more(third));

  // Forward from the oldest: 100, 100, 50, without overlap.
  std::vector<uint64_t> all;
  std::optional<uint64_t> anchor;
  std::vector<bool> more;
  for (int i = 0; i < 3; ++i) {
    const json::Value p = ok_value(page(s, "paged", "forward", anchor));
    const std::vector<uint64_t> seqs = seqs_of(p);
    all.insert(all.end(), seqs.begin(), seqs.end());
    more.push_back(has_more(p));
    anchor = cursor_of(p);
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(all.size(), 250u);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1], all[i]);
  // A user message's event carries its text.
  const json::Value oldest = ok_value(page(s, "paged", "forward", std::nullopt, 1));
  EXPECT_EQ(text_of(oldest.find("records")->as_array()[0], "type"), "user-message");
  EXPECT_NE(json::to_string(oldest).find("\"m0\""), std::string::npos);

  // Empty pages keep the whole header and give no cursor.
  for (const json::Value& empty : {page(s, "paged", nullptr, std::nullopt, 0),
                                   page(s, "paged", "forward", all.back())}) {
    const json::Value v = ok_value(empty);
    EXPECT_TRUE(seqs_of(v).empty());
    EXPECT_FALSE(has_more(v));
    EXPECT_EQ(v.find("next_cursor"), nullptr);
    EXPECT_EQ(text_of(*v.find("header"), "id"), "paged");
    EXPECT_NE(v.find("header")->find("created_at"), nullptr);
  }
  // A backward anchor past the end reads the newest records.
  EXPECT_EQ(seqs_of(ok_value(page(s, "paged", "backward", all.back() + 1000, 3))).front(), all.back());
  // The log's UUID names the same session.
  EXPECT_EQ(seqs_of(ok_value(page(s, id.to_string(), nullptr, std::nullopt))), newest);

  // Paging started no session and left the log's lock free.
  EXPECT_TRUE(listed(s, "paged").is_null() || !is_running(listed(s, "paged")));
  fs::path lock = log_files(h).at(0);
  lock += ".lock";
  const std::string probe = "flock -n '" + lock.string() + "' true";
  EXPECT_EQ(std::system(probe.c_str()), 0);
  const pid_t holder = hold_lock(lock);
  EXPECT_EQ(error_of(page(s, "paged", nullptr, std::nullopt)).substr(0, 14), "session/busy: ");
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  const std::string bad = error_of(page(s, "paged", "sideways", std::nullopt));
  EXPECT_EQ(bad.rfind("gateway/bad-request: invalid args: ", 0), 0u) << bad;
  EXPECT_EQ(error_of(page(s, "nobody", nullptr, std::nullopt)), "session/not-found: session not found");
}

TEST(RpcSessionPage, LiveSessionReadsInPlace) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().text("hello back"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const std::string cwd = fs::canonical(h.workspace).string();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "live"}, {"cwd", cwd}}));
  ok_value(rpc(s, "session/prompt", text_prompt("live", "p1", "hello there")));
  ASSERT_TRUE(wait_for(s, "live", turn_ended));
  const json::Value p = ok_value(page(s, "live", "forward", std::nullopt));
  const std::string text = json::to_string(p);
  EXPECT_NE(text.find("hello there"), std::string::npos) << text;
  EXPECT_NE(text.find("hello back"), std::string::npos) << text;
  EXPECT_EQ(text_of(*p.find("header"), "cwd"), cwd);
}


std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json::Value select(const ServeProcess& s, const std::string& id, const std::string& model,
                   std::optional<std::string> effort = std::nullopt,
                   std::optional<bool> persist = std::nullopt,
                   const std::string& provider = "scripted-api") {
  json::Object args{{"session_id", id}, {"provider", provider}, {"model", model}};
  if (effort) args.insert_or_assign("reasoning_effort", *effort);
  if (persist) args.insert_or_assign("persist_default", *persist);
  return rpc(s, "session/select-model", args);
}

TEST(RpcSelectModel, RefusalsChangeNothingAndTheChoiceReachesTurnsLogAndSettings) {
  ScriptedHome h;
  write_models(h);
  seed_log(h, server::session_uuid("cold"), 1);
  h.provider.enqueue(ScriptedReply().text("ok"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "sel"}}));
  const std::string settings_before = slurp(h.home / "settings.yaml");

  const std::string unavailable = "session/model-unavailable: ";
  struct Refusal {
    const char* model;
    std::optional<std::string> effort;
    std::string provider;
    std::string error;
  } const kRefusals[] = {
      {"m", std::nullopt, "nope", unavailable + "provider not found: nope"},
      {"big", std::nullopt, "scripted-api",
       unavailable + "model not available: model 'big' not available for provider 'scripted-api'"},
      {"m", "high", "scripted-api",
       unavailable + "model not available: invalid request: model 'm' on provider 'scripted-api' "
                     "does not support reasoning effort (requested 'high')"},
      {"Big", "max", "scripted-api",
       unavailable + "model not available: invalid request: reasoning effort 'max' not supported "
                     "for model 'Big' on provider 'scripted-api'"},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(error_of(select(s, "sel", r.model, r.effort, std::nullopt, r.provider)), r.error);
  }
  EXPECT_EQ(error_of(select(s, "nobody", "m")), "session/not-found: session not found");
  EXPECT_EQ(slurp(h.home / "settings.yaml"), settings_before);

  // Chosen and made the default: the reply, settings.yaml, the log record
  // with the route's window and API, and the next turn's model call.
  EXPECT_EQ(json::to_string(ok_value(select(s, "sel", "Big", "high"))),
            R"({"selected":{"model":"Big","provider":"scripted-api","reasoning_effort":"high"}})");
  const std::string settings = slurp(h.home / "settings.yaml");
  EXPECT_NE(settings.find("Big"), std::string::npos) << settings;
  EXPECT_NE(settings.find("high"), std::string::npos) << settings;
  ok_value(rpc(s, "session/prompt", text_prompt("sel", "p1", "which model")));
  ASSERT_TRUE(wait_for(s, "sel", turn_ended));
  ASSERT_FALSE(h.turn_bodies().empty());
  EXPECT_NE(h.turn_bodies().back().find(R"("model":"Big")"), std::string::npos);

  // A session's own choice leaves the default alone; null effort is none.
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/select-model",
                                         json::Object{{"session_id", "sel"},
                                                      {"provider", "scripted-api"},
                                                      {"model", "m"},
                                                      {"reasoning_effort", json::Value()},
                                                      {"persist_default", false}}))),
            R"({"selected":{"model":"m","provider":"scripted-api"}})");
  EXPECT_EQ(slurp(h.home / "settings.yaml"), settings);

  // A cold session is started first.
  ok_value(select(s, "cold", "m", std::nullopt, false));
  EXPECT_TRUE(listed(s, "cold").is_object());

  // Once written out: the records of the choices, with the route's window
  // and API, and none of the refusals.
  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("model_selection")", R"("context_window":200000)",
                               R"("llm_api":"openai-completions")", R"("model":"Big")"}),
            1u);
  EXPECT_EQ(log_lines_with(h, {R"("model_selection")", R"("model":"big")"}), 0u);
  EXPECT_EQ(log_lines_with(h, {R"("model_selection")", R"("reasoning_effort":"max")"}), 0u);
  EXPECT_EQ(log_lines_with(h, {R"("model_selection")", R"("provider":"nope")"}), 0u);
}

json::Value update_config(const ServeProcess& s, json::Object args) {
  args.insert_or_assign("session_id", "cfg");
  return rpc(s, "session/update-config", args);
}

TEST(RpcUpdateConfig, PlanModeToolModePresetAndPolicies) {
  ScriptedHome h;
  h.provider.enqueue(ScriptedReply().text("ok"));
  seed_child(h, "child", "parent", false);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "cfg"}}));

  // The preset: exact names, and only while the log holds no message.
  EXPECT_EQ(error_of(update_config(s, {{"agent_preset", "Minimal"}})),
            "gateway/bad-request: unknown agent preset 'Minimal'");
  EXPECT_EQ(json::to_string(ok_value(update_config(s, {{"agent_preset", "minimal"}}))),
            R"({"agent_preset":"minimal","approval_policy":"ask","plan_mode":false,)"
            R"("sandbox_mode":"workspace-write","session_id":"cfg"})");

  // Plan mode: the reply gives the log's effective value; the same value
  // twice is noted twice.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok_value(update_config(s, {{"plan_mode", true}})).find("plan_mode")->as_bool(), true);
  }
  EXPECT_EQ(ok_value(update_config(s, {{"plan_mode", false}})).find("plan_mode")->as_bool(), false);
  // Tool mode reaches the log, not the reply.
  EXPECT_EQ(ok_value(update_config(s, {{"tool_mode", "code_only"}})).find("tool_mode"), nullptr);
  const json::Value policies =
      ok_value(update_config(s, {{"sandbox_mode", "read-only"}, {"approval_policy", "never"}}));
  EXPECT_EQ(text_of(policies, "sandbox_mode"), "read-only");
  EXPECT_EQ(text_of(policies, "approval_policy"), "never");

  ok_value(rpc(s, "session/prompt", text_prompt("cfg", "p1", "hello")));
  ASSERT_TRUE(wait_for(s, "cfg", turn_ended));
  EXPECT_EQ(error_of(update_config(s, {{"agent_preset", "standard"}})),
            "gateway/bad-request: agent preset can only be changed before the session's first turn");
  // What was chosen stays after the turn.
  EXPECT_EQ(text_of(ok_value(update_config(s, {})), "sandbox_mode"), "read-only");

  const std::string bad = error_of(update_config(s, {{"sandbox_mode", "everything"}}));
  EXPECT_EQ(bad.rfind("gateway/bad-request: invalid args: ", 0), 0u) << bad;
  EXPECT_EQ(error_of(rpc(s, "session/update-config", json::Object{{"session_id", "child"}})),
            "session/agent-busy: session \"child\" is owned by subagent routing \u2014 use subagent "
            "delivery (the parent's send_message) for this child session");
  EXPECT_EQ(error_of(rpc(s, "session/update-config", json::Object{{"session_id", "nobody"}})),
            "session/not-found: session not found");

  // The records, once the server has written them out: a session_init of
  // every call after the preset, plan and tool mode records, and the
  // notices the model reads.
  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("session_init")", R"("agent_preset":"minimal")"}), 7u);
  EXPECT_EQ(log_lines_with(h, {R"("plan_mode")", R"("active":true)"}), 2u);
  EXPECT_EQ(log_lines_with(h, {R"("plan_mode")", R"("active":false)"}), 1u);
  EXPECT_EQ(log_lines_with(h, {"The user switched this session to plan mode."}), 2u);
  EXPECT_EQ(log_lines_with(h, {"The user switched this session back to the default mode."}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("tool_mode")", R"("code_only")"}), 1u);
}

json::Value queue_action(const ServeProcess& s, const std::string& item, json::Object action,
                         const std::string& session = "q") {
  return rpc(s, "session/update-queue",
             json::Object{{"session_id", session}, {"item_id", item}, {"action", std::move(action)}});
}
json::Object edit_to(json::Array content) {
  return json::Object{{"kind", "edit"}, {"content", std::move(content)}};
}
json::Object text_block(const std::string& text) {
  return json::Object{{"type", "text"}, {"text", text}};
}

// A cancel of a parent's turn stops its background children too: the
// child's running turn ends interrupted (the child stays, continuable), and
// no settlement of that turn starts the parent again behind the user's
// back. Control: a child left to finish is settled into its parent.
TEST(RpcCancel, ACancelOfTheParentStopsItsBackgroundChildren) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "the parent is cancelled" : "the child finishes");
    ScriptedHome h;
    testing::answer_titles(h, 4);
    auto child_call = std::make_shared<testing::ReplyGate>();
    auto parent_call = std::make_shared<testing::ReplyGate>();
    h.provider.when_body_contains(R"("content":"slow child task)",
                                  ScriptedReply().text("child done").held_by(child_call));
    h.provider.when_body_contains("Background subagent", ScriptedReply().text("settled"));
    h.provider.enqueue(ScriptedReply().tool_call(
        "s1", "subagent", {R"({"prompt":"slow child task","description":"slow","run_in_background":true})"}));
    h.provider.enqueue(ScriptedReply().text("waiting for it").held_by(parent_call));
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "parent"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("parent", "p1", "start")));
    ASSERT_TRUE(testing::eventually([&] { return child_call->arrived() >= 1 && parent_call->arrived() >= 1; }));
    fs::path parent_log, child_log;
    // Once both logs on disk say who is who.
    ASSERT_TRUE(testing::eventually([&] {
      parent_log.clear();
      child_log.clear();
      for (const fs::path& log : log_files(h)) {
        (testing::slurp(log).find(R"("type":"subagent_catalog")") != std::string::npos ? parent_log : child_log) = log;
      }
      return !parent_log.empty() && !child_log.empty();
    }));
    auto ended = [](const fs::path& log, const std::string& reason) {
      return testing::slurp(log).find(R"("type":"turn_end")") != std::string::npos &&
             testing::slurp(log).find(R"("reason":")" + reason + "\"") != std::string::npos;
    };
    if (cancelled) {
      ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "parent"}}));
      ASSERT_TRUE(testing::eventually([&] { return ended(child_log, "interrupted"); })) << testing::slurp(child_log);
      ASSERT_TRUE(wait_for(s, "parent", turn_ended));
      child_call->open();
      parent_call->open();
      // The parent's next prompt is its next turn; nothing came between.
      h.provider.enqueue(ScriptedReply().text("ok"));
      ok_value(rpc(s, "session/prompt", text_prompt("parent", "p2", "what now")));
      ASSERT_TRUE(wait_for_turn_end_after(s, "parent", [&] {
        return testing::slurp(parent_log).find("what now") != std::string::npos;
      }));
      const std::string text = testing::slurp(parent_log);
      EXPECT_EQ(text.find("Background subagent"), std::string::npos) << text;
      EXPECT_NE(h.turn_bodies().back().find("what now"), std::string::npos);
      // The child is still there to be continued.
      const json::Value child = listed(s, child_log.stem().string());
      EXPECT_FALSE(child.is_null());
    } else {
      child_call->open();
      ASSERT_TRUE(testing::eventually([&] { return ended(child_log, "completed"); }));
      parent_call->open();
      ASSERT_TRUE(testing::eventually([&] {
        return testing::slurp(parent_log).find("Background subagent") != std::string::npos;
      })) << testing::slurp(parent_log);
    }
    EXPECT_EQ(s.stop().status, 0);
  }
}

TEST(RpcUpdateQueue, EditRemoveAndSteerPendingItems) {
  ScriptedHome h;
  answer_titles(h, 4);
  // Held and never let through; it must reach the provider before the
  // cancel, or its rule would hold the next turn, whose history holds
  // "first prompt".
  auto first_call = std::make_shared<testing::ReplyGate>();
  h.provider.when_body_contains("first prompt", ScriptedReply().text("thinking").held_by(first_call));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "q"}}));
  // Idle: a steer is refused before the item is looked for.
  EXPECT_EQ(error_of(queue_action(s, "nothing", {{"kind", "steer"}})),
            "session/steer-unavailable: current turn no longer accepts steering");
  ok_value(rpc(s, "session/prompt", text_prompt("q", "p0", "first prompt")));
  ASSERT_TRUE(wait_for(s, "q", is_running));
  ASSERT_TRUE(first_call->wait_arrived(1));
  for (const char* id : {"q1", "q2", "q3"}) {
    ok_value(rpc(s, "session/prompt", text_prompt("q", id, std::string("queued ") + id)));
  }

  const std::string not_pending = "session/queue-item-not-found: queued item is no longer pending";
  const std::string empty_edit =
      "gateway/bad-request: queue edit content must include non-whitespace text or an attachment";
  struct Refusal {
    std::string item;
    json::Object action;
    std::string error;
  };
  const Refusal kRefusals[] = {
      {"q1", edit_to(json::Array{text_block(" \t ")}), empty_edit},
      {"q1", edit_to(json::Array{}), empty_edit},
      {"q1",
       edit_to(json::Array{text_block("see"), json::Object{{"type", "file"}, {"receipt_id", "r-none"}}}),
       "gateway/bad-request: file receipt 'r-none' was not uploaded for this session"},
      {"q9", edit_to(json::Array{text_block("x")}), not_pending},
      {"q9", {{"kind", "remove"}}, not_pending},
      {"q9", {{"kind", "steer"}}, not_pending},
  };
  for (const Refusal& r : kRefusals) EXPECT_EQ(error_of(queue_action(s, r.item, r.action)), r.error);
  const std::string bad = error_of(queue_action(s, "q2", {{"kind", "Remove"}}));
  EXPECT_EQ(bad.rfind("gateway/bad-request: invalid args: ", 0), 0u) << bad;

  EXPECT_EQ(json::to_string(ok_value(queue_action(s, "q1", edit_to(json::Array{text_block("edited one")})))),
            R"({"accepted":true})");
  ok_value(queue_action(s, "q2", {{"kind", "remove"}}));
  EXPECT_EQ(error_of(queue_action(s, "q2", {{"kind", "remove"}})), not_pending);
  ok_value(queue_action(s, "q3", {{"kind", "steer"}}));
  EXPECT_EQ(error_of(queue_action(s, "q3", {{"kind", "remove"}})), not_pending);

  // The next turn takes what is left, as edited.
  // The reply is there before the cancel: the next turn may start at once.
  h.provider.enqueue(ScriptedReply().text("done"));
  ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "q"}}));
  ASSERT_TRUE(wait_for(s, "q", turn_ended));
  ok_value(rpc(s, "session/prompt", text_prompt("q", "p4", "fourth")));
  ASSERT_TRUE(wait_for(s, "q", [](const json::Value& item) {
    return turn_ended(item) && text_of(item, "last_turn_end") == "completed";
  })) << json::to_string(listed(s, "q"));
  const std::string body = h.turn_bodies().back();
  EXPECT_NE(body.find("edited one"), std::string::npos);
  EXPECT_EQ(body.find("queued q1"), std::string::npos);
  EXPECT_EQ(body.find("queued q2"), std::string::npos);

  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("queue_edit")", R"("item_id":"q1")", "edited one"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("queue_remove")", R"("item_id":"q2")"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("queue_remove")", R"("item_id":"q3")"}), 1u);
  EXPECT_EQ(log_lines_with(h, {R"("rpc_id":"q2")"}), 0u);
}

// Removing an item races the actor's claim of it when the turn before it
// ends: the remove wins and the prompt never runs, or the claim wins and
// the remove is refused; never both.
TEST(RpcUpdateQueue, RemoveRacingTheClaimNeverBoth) {
  ScriptedHome h;
  answer_titles(h, 2);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "q"}}));
  std::vector<std::pair<std::string, bool>> raced;  // item, removed
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    h.provider.when_body_contains("go " + n + "\"", ScriptedReply().text("ok"));
    h.provider.when_body_contains("late " + n + "\"", ScriptedReply().text("ok"));
    ASSERT_TRUE(wait_for(s, "q", [](const json::Value& item) { return !is_running(item); }));
    ok_value(rpc(s, "session/prompt", text_prompt("q", "go" + n, "go " + n)));
    ok_value(rpc(s, "session/prompt", text_prompt("q", "late" + n, "late " + n)));
    // Later and later into the first turn, so that the claim comes first
    // in some runs; the outcome is checked either way.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * i));
    raced.emplace_back("late" + n, error_of(queue_action(s, "late" + n, {{"kind", "remove"}})).empty());
  }
  ASSERT_TRUE(wait_for(s, "q", [](const json::Value& item) { return !is_running(item); }));
  EXPECT_EQ(s.stop().status, 0);
  ASSERT_EQ(raced.size(), 20u);
  for (const auto& [item, removed] : raced) {
    const size_t ran = log_lines_with(h, {R"("rpc_id":")" + item + "\""});
    EXPECT_EQ(ran, removed ? 0u : 1u) << item;
    EXPECT_EQ(log_lines_with(h, {R"("queue_remove")", R"("item_id":")" + item + "\""}), removed ? 1u : 0u);
  }
}

std::string listed_title(const ServeProcess& s, const std::string& id) {
  return text_of(listed(s, id), "title");
}

TEST(RpcRefreshTitle, ProviderTitleAndBlankAnswerKeepsIt) {
  ScriptedHome h;  // its first title answer is "Files"
  h.provider.enqueue(ScriptedReply().text("ok"));
  seed_log(h, server::session_uuid("cold"), 1);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "t"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("t", "p1", "hello world")));
  ASSERT_TRUE(wait_for(s, "t", [&](const json::Value& item) {
    return turn_ended(item) && text_of(item, "title") == "Files";
  })) << json::to_string(listed(s, "t"));

  h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("Fresh Name"));
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "session/refresh-title", json::Object{{"session_id", "t"}}))),
            R"({"accepted":true})");
  ASSERT_TRUE(wait_for(s, "t", [&](const json::Value& item) { return text_of(item, "title") == "Fresh Name"; }));

  h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text(" \t "));
  ok_value(rpc(s, "session/refresh-title", json::Array{"t"}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.err_so_far().find("no usable title text") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed_title(s, "t"), "Fresh Name");

  EXPECT_EQ(error_of(rpc(s, "session/refresh-title", json::Object{{"session_id", "nobody"}})),
            "session/not-found: session not found");
  h.provider.when_body_contains(testing::kTitleRequest, ScriptedReply().text("Cold One"));
  ok_value(rpc(s, "session/refresh-title", json::Object{{"session_id", "cold"}}));
  EXPECT_TRUE(wait_for(s, "cold", [&](const json::Value& item) { return text_of(item, "title") == "Cold One"; }));
  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("session_rename")", R"("source":"provider")", "Fresh Name"}), 1u);
}

json::Value compact(const ServeProcess& s, const std::string& id) {
  return rpc(s, "session/compact", json::Object{{"session_id", id}});
}

// Six turns of some 800 bytes each in session `id`: a conversation long
// enough to summarise.
void talk_long_enough(ScriptedHome& h, const ServeProcess& s, const std::string& id) {
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    h.provider.enqueue(ScriptedReply().text("answer number " + n + " " + std::string(400, 'x')));
    ok_value(rpc(s, "session/prompt", text_prompt(id, "t" + n, "question number " + n + " " + std::string(400, 'y'))));
    ASSERT_TRUE(wait_for_turn_end_after(
        s, id, [&] { return log_lines_with(h, {R"("rpc_id":"t)" + n + "\""}) == 1; }));
  }
}

TEST(RpcCompact, RefusalsReleaseTheGuardThenTheEngineRuns) {
  ScriptedHome h;
  answer_titles(h, 4);
  // Held and never let through: the first turn runs until cancelled. Its
  // call must reach the provider before the cancel, or the rule would stay
  // and hold a later call whose history holds "first prompt".
  auto first_call = std::make_shared<testing::ReplyGate>();
  h.provider.when_body_contains("first prompt", ScriptedReply().text("thinking").held_by(first_call));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "c"}}));
  EXPECT_EQ(json::to_string(ok_value(compact(s, "c"))),
            R"({"compacted":false,"end_seq":0,"freed_tokens":0,"replaced_count":0,"start_seq":0})");

  ok_value(rpc(s, "session/prompt", text_prompt("c", "p0", "first prompt")));
  ASSERT_TRUE(wait_for(s, "c", is_running));
  ASSERT_TRUE(first_call->wait_arrived(1));
  const std::string running =
      "gateway/bad-request: session is running; cancel or wait for the turn to finish before compacting";
  EXPECT_EQ(error_of(compact(s, "c")), running);
  EXPECT_EQ(error_of(compact(s, "c")), running);  // not "in progress": the guard was released
  ok_value(rpc(s, "session/prompt", text_prompt("c", "q1", "queued one")));
  ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "c"}}));
  ASSERT_TRUE(wait_for(s, "c", turn_ended));
  EXPECT_EQ(error_of(compact(s, "c")),
            "gateway/bad-request: session has queued prompts; clear the queue before compacting");
  ok_value(queue_action(s, "q1", {{"kind", "remove"}}, "c"));
  EXPECT_EQ(error_of(compact(s, "nobody")), "session/not-found: session not found");

  // A conversation long enough to summarise: the engine's records and
  // numbers; then a failing summary call.
  ASSERT_NO_FATAL_FAILURE(talk_long_enough(h, s, "c"));
  h.provider.enqueue(ScriptedReply::http_error(400, "bad summary request"));
  const std::string failed = error_of(compact(s, "c"));
  EXPECT_EQ(failed.rfind("gateway/internal: compaction failed: ", 0), 0u) << failed;
  h.provider.enqueue(ScriptedReply().text(testing::checkpoint_answer("SUMMARY OF THE TALK")));
  const json::Value done = ok_value(compact(s, "c"));
  EXPECT_TRUE(done.find("compacted")->as_bool()) << json::to_string(done);
  EXPECT_GT(done.find("replaced_count")->as_u64(), 0u);
  EXPECT_GT(done.find("freed_tokens")->as_u64(), 0u);
  EXPECT_LT(done.find("start_seq")->as_u64(), done.find("end_seq")->as_u64());
  // The summary call went to the session's model (the default one).
  EXPECT_NE(h.provider.bodies().back().find(R"("model":"m")"), std::string::npos);
  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {"SUMMARY OF THE TALK"}), 1u);
}

// A manual compaction cut by a crash (SIGKILL while its summary call is
// out): the next start ends it in the log with the error "interrupted"
// once the session is made live, so the history never shows it running
// for good; the control: before the restart the log has its start only.
TEST(RpcCompact, ACompactionCutByACrashIsEndedOnTheNextStart) {
  ScriptedHome h;
  answer_titles(h, 8);
  auto summary_call = std::make_shared<testing::ReplyGate>();
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "c"}}));
    ASSERT_NO_FATAL_FAILURE(talk_long_enough(h, s, "c"));
    h.provider.enqueue(ScriptedReply().text("never sent").held_by(summary_call));
    std::thread compacting([&] {
      (void)post(s, json::to_string(json::Value(
                        json::Object{{"endpoint", "session/compact"}, {"args", json::Object{{"session_id", "c"}}}})));
    });
    ASSERT_TRUE(summary_call->wait_arrived(1));
    ASSERT_TRUE(testing::eventually([&] { return log_lines_with(h, {R"("compaction_start")"}) == 1; }));
    s.send_signal(SIGKILL);
    s.wait();
    compacting.join();
  }
  summary_call->open();
  EXPECT_EQ(log_lines_with(h, {R"("compaction_end")"}), 0u);
  ServeProcess t(h);
  ASSERT_TRUE(t.ready()) << t.ready_error();
  h.provider.enqueue(ScriptedReply().text("again"));
  ok_value(rpc(t, "session/prompt", text_prompt("c", "p2", "again")));
  ASSERT_TRUE(wait_for_turn_end_after(t, "c", [&] { return log_lines_with(h, {R"("rpc_id":"p2")"}) == 1; }));
  EXPECT_EQ(log_lines_with(h, {R"("compaction_end")", R"("error":"interrupted")"}), 1u);
  EXPECT_EQ(t.stop().status, 0);
}

// The seq of the session's newest record.
uint64_t head_of(const ServeProcess& s, const std::string& id) {
  const std::optional<uint64_t> head = cursor_of(ok_value(page(s, id, nullptr, std::nullopt, 1)));
  EXPECT_TRUE(head);
  return head.value_or(0);
}

json::Value rewind(const ServeProcess& s, const std::string& id, uint64_t at_seq) {
  return rpc(s, "session/rewind", json::Object{{"session_id", id}, {"at_seq", json::Value(at_seq)}});
}

const std::string kGuardBusy =
    "gateway/bad-request: a compaction or rewind is already in progress for this session";

// Sessions long enough to compact, each with its own word in its messages
// and so in its summary request, which waits at the session's own gate.
struct HeldSessions {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<testing::ReplyGate>> gates;
};
HeldSessions held_long_sessions(ScriptedHome& h, const std::string& prefix, int n) {
  HeldSessions out;
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + "-" + std::to_string(i) + "-";
    seed_log(h, server::session_uuid(id), 12, id, 400);
    out.ids.push_back(id);
    out.gates.push_back(std::make_shared<testing::ReplyGate>());
    h.provider.when_body_contains(id, ScriptedReply().text(testing::checkpoint_answer("SUMMARY")).held_by(out.gates.back()));
  }
  return out;
}

// While a compaction waits for its summary, the guard turns away a rewind
// and a second compaction; once it is in, both may go again.
TEST(RpcCompact, AHeldSummaryHoldsTheGuard) {
  ScriptedHome h;
  const HeldSessions held = held_long_sessions(h, "held", 1);
  const std::string& id = held.ids.front();
  const std::shared_ptr<testing::ReplyGate>& gate = held.gates.front();
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  const uint64_t head = head_of(s, id);

  json::Value compacted;
  std::thread compacting([&] { compacted = compact(s, id); });
  ASSERT_TRUE(gate->wait_arrived(1));
  const uint64_t held_head = head_of(s, id);
  EXPECT_EQ(error_of(rewind(s, id, head)), kGuardBusy);
  EXPECT_EQ(error_of(compact(s, id)), kGuardBusy);
  EXPECT_EQ(head_of(s, id), held_head);  // the refusals wrote nothing
  gate->open();
  compacting.join();
  EXPECT_TRUE(ok_value(compacted).find("compacted")->as_bool()) << json::to_string(compacted);
  EXPECT_EQ(gate->arrived(), 1);
  EXPECT_EQ(ok_value(rewind(s, id, head_of(s, id))).find("rewound_count")->as_u64(), 0u);
}

// Two compactions of one session at once: exactly one reaches the model,
// the other is refused while the first waits for its summary.
TEST(RpcCompact, TwoAtOnceOneProceeds) {
  ScriptedHome h;
  const auto [ids, gates] = held_long_sessions(h, "pair", 5);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  for (size_t i = 0; i < ids.size(); ++i) {
    json::Value replies[2];
    std::atomic<int> answered{0};
    std::thread both[2];
    for (int k = 0; k < 2; ++k) {
      both[k] = std::thread([&, k] {
        replies[k] = compact(s, ids[i]);
        ++answered;
      });
    }
    // The loser answers while the winner is held at the model.
    EXPECT_TRUE(testing::eventually([&] { return answered.load() >= 1; }));
    EXPECT_TRUE(gates[i]->wait_arrived(1));
    gates[i]->open();
    for (std::thread& t : both) t.join();
    const int winner = error_of(replies[0]).empty() ? 0 : 1;
    EXPECT_EQ(error_of(replies[1 - winner]), kGuardBusy) << ids[i];
    EXPECT_TRUE(ok_value(replies[winner]).find("compacted")->as_bool()) << ids[i];
    EXPECT_EQ(gates[i]->arrived(), 1) << ids[i];
  }
}

// A rewind racing a compaction: whichever takes the guard first goes on;
// the other is turned away by the guard, or comes after the first is done.
// Never both refused, and never a refusal for another reason.
TEST(RpcCompact, RewindRacingACompaction) {
  ScriptedHome h;
  const auto [ids, gates] = held_long_sessions(h, "race", 20);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t head = head_of(s, ids[i]);  // a rewind that cuts nothing still takes the guard
    json::Value compacted, rewound;
    std::thread compacting([&] { compacted = compact(s, ids[i]); });
    std::thread rewinding([&] { rewound = rewind(s, ids[i], head); });
    rewinding.join();  // a rewind never waits for the model
    gates[i]->open();
    compacting.join();
    const std::string rewind_error = error_of(rewound);
    const std::string compact_error = error_of(compacted);
    EXPECT_TRUE(rewind_error.empty() || compact_error.empty()) << ids[i];
    if (!rewind_error.empty()) {
      EXPECT_EQ(rewind_error, kGuardBusy) << ids[i];
    }
    if (!compact_error.empty()) {
      EXPECT_EQ(compact_error, kGuardBusy) << ids[i];
      EXPECT_EQ(gates[i]->arrived(), 0) << ids[i];
    } else {
      EXPECT_TRUE(compacted.find("value")->find("compacted")->as_bool()) << ids[i];
    }
  }
}

TEST(RpcRewind, CutTurnsLeaveTheModelsViewAndThePresetIsFreeAgain) {
  ScriptedHome h;
  answer_titles(h, 4);
  h.provider.when_body_contains("stall here", ScriptedReply().text("thinking").stall());
  seed_log(h, server::session_uuid("cold"), 3);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "r"}}));
  const uint64_t blank_head = head_of(s, "r");
  h.provider.enqueue(ScriptedReply().text("reply one"));
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p1", "prompt one")));
  ASSERT_TRUE(wait_for(s, "r", turn_ended));
  const uint64_t after_first = head_of(s, "r");
  h.provider.enqueue(ScriptedReply().text("reply two"));
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p2", "prompt two")));
  ASSERT_TRUE(wait_for_turn_end_after(s, "r", [&] { return head_of(s, "r") > after_first; }));
  const uint64_t head = head_of(s, "r");

  const std::string beyond = "gateway/bad-request: at_seq " + std::to_string(head + 1) +
                             " is beyond the session head (" + std::to_string(head) +
                             "); the rewind prefix must exist";
  EXPECT_EQ(error_of(rewind(s, "r", head + 1)), beyond);
  // The refusal released the guard.
  const json::Value at_head = ok_value(rewind(s, "r", head));
  EXPECT_EQ(json::to_string(at_head), R"({"at_seq":)" + std::to_string(head) +
                                          R"(,"rewound_count":0,"session_id":"r"})");
  const json::Value cut = ok_value(rewind(s, "r", after_first));
  EXPECT_GT(cut.find("rewound_count")->as_u64(), 2u);  // at least the turn's bracket and messages
  // Rewinding again to the same point cuts nothing more.
  EXPECT_EQ(ok_value(rewind(s, "r", after_first)).find("rewound_count")->as_u64(), 0u);

  // The next turn sees the first exchange only.
  h.provider.enqueue(ScriptedReply().text("reply three"));
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p3", "prompt three")));
  ASSERT_TRUE(wait_for_turn_end_after(s, "r", [&] { return log_lines_with(h, {R"("rpc_id":"p3")"}) == 1; }));
  const std::string body = h.turn_bodies().back();
  EXPECT_NE(body.find("prompt one"), std::string::npos);
  EXPECT_NE(body.find("prompt three"), std::string::npos);
  EXPECT_EQ(body.find("prompt two"), std::string::npos);
  EXPECT_EQ(body.find("reply two"), std::string::npos);

  // Refused while running; the guard is free for a compaction after it.
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p4", "stall here")));
  ASSERT_TRUE(wait_for(s, "r", is_running));
  EXPECT_EQ(error_of(rewind(s, "r", after_first)),
            "gateway/bad-request: session is running; cancel or wait for the turn to finish before rewinding");
  EXPECT_EQ(error_of(compact(s, "r")),
            "gateway/bad-request: session is running; cancel or wait for the turn to finish before compacting");
  ok_value(rpc(s, "session/prompt", text_prompt("r", "p5", "queued five")));
  ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "r"}}));
  ASSERT_TRUE(wait_for(s, "r", turn_ended));
  EXPECT_EQ(error_of(rewind(s, "r", after_first)),
            "gateway/bad-request: session has queued prompts; clear the queue before rewinding");
  ok_value(queue_action(s, "p5", {{"kind", "remove"}}, "r"));

  // Back to before the first message: the preset may change again.
  EXPECT_EQ(error_of(rpc(s, "session/update-config", json::Object{{"session_id", "r"}, {"agent_preset", "minimal"}})),
            "gateway/bad-request: agent preset can only be changed before the session's first turn");
  ok_value(rewind(s, "r", blank_head));
  EXPECT_EQ(text_of(ok_value(rpc(s, "session/update-config",
                                 json::Object{{"session_id", "r"}, {"agent_preset", "minimal"}})),
                    "agent_preset"),
            "minimal");

  // A cold session is started first; an unknown one is not found.
  EXPECT_EQ(ok_value(rewind(s, "cold", 1)).find("rewound_count")->as_u64(), 2u);
  EXPECT_EQ(error_of(rewind(s, "nobody", 0)), "session/not-found: session not found");
}

std::string fork(const ServeProcess& s, const std::string& id, std::optional<uint64_t> at_seq = std::nullopt) {
  json::Object args{{"session_id", id}};
  if (at_seq) args.insert_or_assign("at_seq", json::Value(*at_seq));
  return text_of(ok_value(rpc(s, "session/fork", args)), "session_id");
}

// Prompts `id` and waits for the turn; the body the model got.
std::string turn_body(ScriptedHome& h, const ServeProcess& s, const std::string& id,
                      const std::string& request, const std::string& text) {
  h.provider.when_body_contains(text, ScriptedReply().text("answer to " + text));
  ok_value(rpc(s, "session/prompt", text_prompt(id, request, text)));
  // A forked child's log lives in memory only: its history says when the
  // answer is in.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    const json::Value recent = ok_value(page(s, id, nullptr, std::nullopt, 20));
    answered = json::to_string(recent).find("answer to " + text) != std::string::npos;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered) << id;
  for (const std::string& body : h.turn_bodies()) {
    if (body.find(text) != std::string::npos) return body;
  }
  return "";
}

TEST(RpcFork, ChildrenInheritTheConversationUpToThePoint) {
  ScriptedHome h;
  answer_titles(h, 8);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "f"}}));
  turn_body(h, s, "f", "p1", "prompt one");
  const uint64_t after_first = head_of(s, "f");
  turn_body(h, s, "f", "p2", "prompt two");

  const std::string whole = fork(s, "f");
  ASSERT_TRUE(base::parse_uuid(whole)) << whole;
  const std::string whole_body = turn_body(h, s, whole, "w3", "whole three");
  EXPECT_NE(whole_body.find("prompt one"), std::string::npos);
  EXPECT_NE(whole_body.find("answer to prompt two"), std::string::npos);
  const std::string part = fork(s, "f", after_first);
  const std::string part_body = turn_body(h, s, part, "c3", "part three");
  EXPECT_NE(part_body.find("prompt one"), std::string::npos);
  EXPECT_EQ(part_body.find("prompt two"), std::string::npos);

  // Each generation is one deeper and names its parent.
  const std::string grandchild = fork(s, whole);
  const json::Value header = *ok_value(page(s, grandchild, nullptr, std::nullopt, 0)).find("header");
  EXPECT_EQ(header.find("delegation_depth")->as_u64(), 2u);
  EXPECT_EQ(text_of(header, "parent_session"), whole);
  EXPECT_EQ(text_of(header, "origin"), "fork");
  EXPECT_TRUE(header.find("is_seeded")->as_bool());
  const json::Value deeper = *ok_value(page(s, fork(s, grandchild), nullptr, std::nullopt, 0)).find("header");
  EXPECT_EQ(deeper.find("delegation_depth")->as_u64(), 3u);

  ok_value(rewind(s, "f", after_first));
  EXPECT_EQ(error_of(rpc(s, "session/fork", json::Object{{"session_id", "f"}, {"at_seq", json::Value(after_first + 1)}})),
            "gateway/bad-request: cannot fork at seq " + std::to_string(after_first + 1) +
                ": it was rewound away on the parent session");
  EXPECT_EQ(error_of(rpc(s, "session/fork", json::Object{{"session_id", "nobody"}})),
            "session/not-found: parent session not found");
  const std::string bad = error_of(rpc(s, "session/fork", json::Value()));
  EXPECT_EQ(bad.rfind("gateway/bad-request: invalid args: ", 0), 0u) << bad;
}

json::Value subagent_prompt(const ServeProcess& s, const std::string& parent, const std::string& child,
                            const std::string& request, const std::string& text,
                            const std::string& delivery = "queue", const std::string& mode = "continuable") {
  return rpc(s, "subagent/prompt",
             json::Object{{"request_id", request},
                          {"parent_session_id", parent},
                          {"child_session_id", child},
                          {"mode", mode},
                          {"delivery", delivery},
                          {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}});
}

// The continuable child that a subagent call of `parent` started; "" while
// there is none.
std::string spawned_child(const ServeProcess& s, const std::string& parent) {
  const json::Value list = ok_value(rpc(s, "session/list", json::Object{}));
  for (const json::Value& item : list.find("items")->as_array()) {
    const json::Value* continuable = item.find("continuable");
    if (text_of(item, "parent_session_id") == parent && continuable != nullptr &&
        continuable->as_bool()) {
      return text_of(item, "session_id");
    }
  }
  return "";
}

bool asked_with(const ScriptedHome& h, const std::string& text) {
  for (const std::string& body : h.turn_bodies()) {
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(RpcSubagent, AuthorizationThenQueueSteerAndInterrupt) {
  ScriptedHome h;
  answer_titles(h, 4);
  seed_child(h, "once", "boss", false);
  // The parent's turn starts a continuable child, whose first turn answers
  // at once; its next turn stays at the model.
  h.provider.when_body_contains("delegate now",
                                ScriptedReply().tool_call("c1", "subagent", {R"({"prompt":"kid task",)", R"("description":"kid"})"}));
  h.provider.when([](const testing::RecordedRequest& r) {
    return r.body.find("kid task") != std::string::npos && r.body.find("delegate now") == std::string::npos;
  }, ScriptedReply().text("kid done"));
  h.provider.when_body_contains("kid work", ScriptedReply().text("working").stall());
  for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply().text("noted"));  // the parent's own steps
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "boss"}}));
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "plain"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("boss", "b1", "delegate now")));
  std::string kid;
  ASSERT_TRUE(testing::eventually([&] { return !(kid = spawned_child(s, "boss")).empty(); }));
  ASSERT_TRUE(wait_for(s, kid, turn_ended)) << kid;
  // The child's summary names its parent by the id the client gave it; the
  // parent's log id addresses the child as well.
  const std::string boss = "boss";
  const std::string boss_log = server::session_uuid("boss").to_string();

  const std::string wrong_mode = "subagent/unauthorized: subagent mode does not match the supplied address";
  struct Case {
    std::string parent, child, mode, error;
  } const kCases[] = {
      {boss, kid, "Continuable", wrong_mode},
      {"boss", "once", "continuable", wrong_mode},
      {"other", kid, "continuable",
       "subagent/unauthorized: subagent does not belong to the supplied parent"},
      {boss, "plain", "continuable", "subagent/not-found: subagent \"plain\" not found"},
      {boss, "ghost", "continuable", "subagent/not-found: subagent \"ghost\" not found"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(error_of(subagent_prompt(s, c.parent, c.child, "x", "hi", "queue", c.mode)), c.error) << c.child;
    EXPECT_EQ(error_of(rpc(s, "subagent/interrupt", json::Object{{"parent_session_id", c.parent},
                                                                 {"child_session_id", c.child},
                                                                 {"mode", c.mode}})),
              c.error)
        << c.child;
  }
  // Ordinary session methods leave the child to its parent.
  EXPECT_EQ(error_of(rpc(s, "session/update-config", json::Object{{"session_id", kid}})).rfind("session/agent-busy: ", 0), 0u);
  // Idle: no steer, and an interrupt sends nothing.
  EXPECT_EQ(error_of(subagent_prompt(s, boss, kid, "s0", "steer me", "steer")),
            "session/steer-unavailable: no active turn to steer; use delivery \"queue\" instead");
  const json::Object address{{"parent_session_id", boss}, {"child_session_id", kid}, {"mode", "continuable"}};
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "subagent/interrupt", address))), R"({"accepted":true})");
  const json::Object by_log{{"parent_session_id", boss_log}, {"child_session_id", kid}, {"mode", "continuable"}};
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "subagent/interrupt", by_log))), R"({"accepted":true})");

  EXPECT_EQ(json::to_string(ok_value(subagent_prompt(s, boss, kid, "k1", "kid work"))),
            R"({"accepted":true,"request_id":"k1"})");
  // The child's turn is at the model (where it stalls) before the steer.
  ASSERT_TRUE(testing::eventually([&] { return asked_with(h, "kid work"); }));
  // Twins of one queued prompt: one item.
  std::vector<std::thread> twins;
  for (int i = 0; i < 20; ++i) {
    twins.emplace_back([&] { EXPECT_EQ(error_of(subagent_prompt(s, boss, kid, "k2", "second for kid")), ""); });
  }
  for (std::thread& t : twins) t.join();
  ok_value(subagent_prompt(s, boss, kid, "k3", "steered in", "steer"));
  EXPECT_EQ(json::to_string(ok_value(rpc(s, "subagent/interrupt", address))), R"({"accepted":true})");
  EXPECT_TRUE(wait_for(s, kid, [](const json::Value& item) { return !is_running(item); }));
  EXPECT_EQ(s.stop().status, 0);
  EXPECT_EQ(log_lines_with(h, {R"("queue_push")", R"("item_id":"k2")"}), 1u);
  EXPECT_LE(log_lines_with(h, {R"("rpc_id":"k2")"}), 1u);
}

json::Value behavior_trace(const ServeProcess& s, const json::Value& args) {
  return rpc(s, "session/behavior-trace", args);
}
json::Value traced(const ServeProcess& s, const std::string& id) {
  return ok_value(behavior_trace(s, json::Object{{"session_id", id}}));
}

TEST(RpcBehaviorTrace, BeforeDuringAndAfterATurn) {
  ScriptedHome h;
  answer_titles(h, 2);
  auto gate = std::make_shared<testing::ReplyGate>();
  h.provider.when_body_contains("traced prompt", ScriptedReply().text("traced answer").held_by(gate));
  seed_log(h, server::session_uuid("cold"), 2);
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "bt"}}));

  // Before the first turn: no turns at all, the session and its device.
  const json::Value blank = traced(s, "bt");
  EXPECT_EQ(blank.find("turns"), nullptr) << json::to_string(blank);
  EXPECT_EQ(blank.find("summary")->find("turn_count")->as_u64(), 0u);
  const json::Value& session = *blank.find("session");
  EXPECT_EQ(session.find("session_id"), nullptr);  // "bt" is no UUID
  EXPECT_EQ(text_of(session, "session_origin"), "fresh");
  const json::Value& device = *session.find("device");
  EXPECT_TRUE(base::parse_uuid(text_of(device, "installation_id"))) << json::to_string(device);
  for (const char* key : {"os", "cpu_arch", "product", "product_version"}) {
    EXPECT_FALSE(text_of(device, key).empty()) << key;
  }
  const std::string as_of = text_of(blank, "snapshot_as_of");
  EXPECT_TRUE(as_of.size() == 24 && as_of.back() == 'Z') << as_of;

  // While the turn waits for the model, it is open; the snapshot does not
  // close it.
  ok_value(rpc(s, "session/prompt", text_prompt("bt", "p1", "traced prompt")));
  ASSERT_TRUE(gate->wait_arrived(1));
  const json::Value running = traced(s, "bt");
  ASSERT_EQ(running.find("turns")->as_array().size(), 1u) << json::to_string(running);
  const json::Value& open = running.find("turns")->as_array()[0];
  EXPECT_TRUE(open.find("still_running")->as_bool());
  EXPECT_EQ(open.find("ended_at"), nullptr);
  EXPECT_EQ(open.find("duration_ms"), nullptr);

  // Once it ended: closed, counted, and named by its UUID the session
  // shows its id.
  gate->open();
  ASSERT_TRUE(wait_for(s, "bt", turn_ended));
  const std::string uuid = server::session_uuid("bt").to_string();
  const json::Value done = traced(s, uuid);
  ASSERT_EQ(done.find("turns")->as_array().size(), 1u) << json::to_string(done);
  const json::Value& turn = done.find("turns")->as_array()[0];
  EXPECT_EQ(turn.find("still_running"), nullptr);
  EXPECT_NE(turn.find("ended_at"), nullptr);
  EXPECT_FALSE(text_of(turn, "turn_outcome").empty());
  EXPECT_GE(turn.find("llm_step_count")->as_u64(), 1u);
  EXPECT_EQ(text_of(turn, "llm_model"), "m");
  EXPECT_EQ(text_of(*done.find("session"), "session_id"), uuid);
  const json::Value& summary = *done.find("summary");
  EXPECT_EQ(summary.find("turn_count")->as_u64(), 1u);
  EXPECT_EQ(text_of(summary, "last_turn_outcome"), text_of(turn, "turn_outcome"));

  // A cold session is started first; refusals.
  EXPECT_EQ(traced(s, "cold").find("turns"), nullptr);
  EXPECT_TRUE(listed(s, "cold").is_object());
  EXPECT_EQ(error_of(behavior_trace(s, json::Object{{"session_id", "nobody"}})),
            "session/not-found: session not found");
  const std::string empty = error_of(behavior_trace(s, json::Array{}));
  EXPECT_EQ(empty.rfind("gateway/bad-request: invalid args: invalid length 0, expected struct "
                        "BehaviorTraceRequest with 1 element", 0), 0u) << empty;
}

}  // namespace
}  // namespace brelm::rpc
