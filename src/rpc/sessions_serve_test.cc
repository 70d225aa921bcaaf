// What a session is owed beside its turns, through the real `brelm serve`
// with the scripted model provider: an armed goal's rounds, one identity
// for every spelling of a session, a fork that outlives idle eviction, a
// prompt that is in the log once it was accepted, and a behaviour sidecar
// that only an opening that writes adds to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "rpc/serve_client_test.h"
#include "tests/support/mux_client.h"

namespace brelm::rpc {
namespace {

using namespace serve_test;
using testing::MuxClient;
using testing::ScriptedReply;

// ---- goal rounds ------------------------------------------------------------------

size_t bodies_with(const ScriptedHome& h, const std::string& text) {
  size_t n = 0;
  for (const std::string& body : h.turn_bodies()) n += body.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The turn that arms a goal ends; the goal's rounds then reach the model
// one after the other, and at its cap the goal is blocked instead of a
// third round.
TEST(RpcGoalRounds, AnArmedGoalRunsItsRoundsAndStopsAtItsCap) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().tool_call(
      "g1", "create_goal", {R"({"objective":"polish the notes","max_goal_rounds":2})"}));
  h.provider.enqueue(ScriptedReply().text("goal set"));
  h.provider.enqueue(ScriptedReply().text("round one done"));
  h.provider.enqueue(ScriptedReply().text("round two done"));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "goal"}}));
  ok_value(rpc(s, "session/prompt", text_prompt("goal", "p1", "set a goal")));
  ASSERT_TRUE(wait_for_turn_end_after(s, "goal", [&] {
    return log_lines_with(h, {R"("goal_update")", R"("blocked")",
                              "round-limit: goal reached its configured limit of 2 rounds"}) == 1;
  })) << h.turn_bodies().size() << " model calls\n" << s.err_so_far();

  const std::vector<std::string> bodies = h.turn_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies_with(h, "<goal_round>"), 2u);
  EXPECT_NE(bodies[2].find("Round: 1/2"), std::string::npos);
  EXPECT_EQ(bodies[2].find("Round: 2/2"), std::string::npos);
  EXPECT_NE(bodies[3].find("Round: 2/2"), std::string::npos);
  EXPECT_EQ(bodies_with(h, "Round: 3/2"), 0u);
  EXPECT_EQ(s.stop().status, 0);
}

// ---- one session, every spelling --------------------------------------------------

// Whether this machine runs the job `sleep <seconds>`: seconds that no
// other process uses (another run of this test beside this one included).
bool sleeping(const std::string& seconds) { return !testing::processes_with_argument(seconds).empty(); }

// The status of the session's bash jobs in a summary or a job list.
std::vector<std::string> job_statuses(const json::Value* jobs) {
  std::vector<std::string> out;
  if (jobs == nullptr || !jobs->is_array()) return out;
  for (const json::Value& job : jobs->as_array()) {
    if (text_of(job, "kind") == "bash") out.push_back(text_of(job, "status"));
  }
  return out;
}

// The live child of `parent` as session/list names it.
std::string child_of(const ServeProcess& s, const std::string& parent) {
  const json::Value list = ok_value(rpc(s, "session/list", json::Object{}));
  for (const json::Value& item : list.find("items")->as_array()) {
    if (text_of(item, "parent_session_id") == parent) return text_of(item, "session_id");
  }
  return "";
}

// The session/state stream's first frame: its jobs of `id`.
std::vector<std::string> streamed_job_statuses(const ServeProcess& s, const std::string& id) {
  MuxClient c(s.base(), s.cookie());
  EXPECT_TRUE(c.ok()) << c.error();
  c.send(R"({"endpoint":"session/state","args":{},"stream_id":2})");
  const std::optional<std::string> frame = c.recv();
  auto parsed = json::Value::parse(frame.value_or(""));
  if (!parsed) return {};
  const json::Value* jobs = parsed->find("value") ? parsed->find("value")->find("jobs") : nullptr;
  return job_statuses(jobs ? jobs->find(id) : nullptr);
}

// The parent a follow stream's snapshot header names for `id`.
std::string followed_parent(const ServeProcess& s, const std::string& id) {
  MuxClient c(s.base(), s.cookie());
  EXPECT_TRUE(c.ok()) << c.error();
  c.send(R"({"endpoint":"session/follow","args":{"address":")" + id + R"("},"stream_id":3})");
  const std::optional<std::string> frame = c.recv();
  auto parsed = json::Value::parse(frame.value_or(""));
  const json::Value* header = parsed ? parsed->find("header") : nullptr;
  if (header == nullptr) return "no snapshot header in " + frame.value_or("(nothing)").substr(0, 200);
  return text_of(*header, "parent_session");
}

// The files under the home whose names hold `id` (its log, lock, sidecar).
std::vector<fs::path> files_named(const ScriptedHome& h, const std::string& id) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(h.home, ec)) {
    if (e.path().filename().string().find(id) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// A session keeps one identity whatever id a client gave it: its
// background job and its subagent child belong to it under that id, its
// child names it by that id and may be addressed through it, and deleting
// it takes the job's process and the child along: the child's turn stops
// and the child leaves the listing and the disk with its parent.
TEST(RpcSessionIdentity, JobsChildrenAndAddressingFollowTheClientsId) {
  struct Case {
    const char* name;
    std::string id;
    std::string sleep;  // the job's command: `sleep <this>.<this process's id>`
  };
  const Case kCases[] = {
      {"a chosen id", "host-session", "3071"},
      {"a UUID", "7d1f0c2e-5b7a-4c3e-9a51-0f6b2d8e4c11", "3072"},
      {"a UUID in capitals", "67E55044-10B1-426F-9247-BB680E5FE0C8", "3073"},
  };
  ScriptedHome h;
  answer_titles(h, 2 * std::size(kCases));
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string seconds = c.sleep + "." + std::to_string(::getpid());
    const std::string n = std::to_string(i);
    const std::string go = "go " + n, kid_task = "kid task " + n, more = "more for kid " + n;
    h.provider.enqueue(ScriptedReply().tool_call(
        "b" + n, "bash", {R"({"command":"sleep )" + seconds + R"(","run_in_background":true})"}));
    h.provider.enqueue(ScriptedReply().tool_call(
        "s" + n, "subagent", {R"({"prompt":")" + kid_task + R"(","description":"kid"})"}));
    h.provider.enqueue(ScriptedReply().text("started"));
    // The child's first turn stays at the model; a later one ends at once.
    h.provider.when([=](const testing::RecordedRequest& r) {
      return r.body.find(kid_task) != std::string::npos && r.body.find(go) == std::string::npos;
    }, ScriptedReply().text("kid working").stall());
    h.provider.when_body_contains(more, ScriptedReply().text("kid done"));

    ok_value(rpc(s, "session/create", json::Object{{"session_id", c.id}}));
    ok_value(rpc(s, "session/prompt", text_prompt(c.id, "p" + n, go)));
    ASSERT_TRUE(wait_for_turn_end_after(s, c.id, [&] { return sleeping(seconds); })) << s.err_so_far();

    // Its running job shows as running, in the list and in the state stream.
    const json::Value summary = listed(s, c.id);
    EXPECT_EQ(job_statuses(summary.find("jobs")), std::vector<std::string>{"running"})
        << json::to_string(summary);
    EXPECT_EQ(streamed_job_statuses(s, c.id), std::vector<std::string>{"running"});

    // Its child names it by its id, in the list and to a follower, and it
    // may address the child by it.
    std::string kid;
    ASSERT_TRUE(testing::eventually([&] { return !(kid = child_of(s, c.id)).empty(); }));
    EXPECT_EQ(followed_parent(s, kid), c.id);
    // The child's turn is at the model.
    ASSERT_TRUE(testing::eventually([&] {
      for (const std::string& body : h.turn_bodies()) {
        if (body.find(kid_task) != std::string::npos && body.find(go) == std::string::npos) return true;
      }
      return false;
    }));
    const json::Object prompt{
        {"request_id", "k" + n},
        {"parent_session_id", c.id},
        {"child_session_id", kid},
        {"mode", "continuable"},
        {"delivery", "queue"},
        {"content", json::Array{json::Object{{"type", "text"}, {"text", more}}}}};
    EXPECT_EQ(json::to_string(ok_value(rpc(s, "subagent/prompt", prompt))),
              R"({"accepted":true,"request_id":"k)" + n + R"("})");
    ASSERT_TRUE(is_running(listed(s, kid)));

    // Deleting it stops the job's process and takes the child along.
    ok_value(rpc(s, "session/delete", json::Object{{"session_id", c.id}}));
    EXPECT_TRUE(testing::eventually([&] { return !sleeping(seconds); }));
    EXPECT_TRUE(listed(s, kid).is_null());
    EXPECT_EQ(files_named(h, kid), std::vector<fs::path>{});
    EXPECT_EQ(error_of(rpc(s, "session/page", json::Object{{"session_id", kid}})),
              "session/not-found: session not found");
  }
  EXPECT_EQ(s.stop().status, 0);
}

// ---- a fork outlives idle eviction ------------------------------------------------

// The sessions the idle sweep has evicted, by its log lines.
uint64_t evicted_so_far(const ServeProcess& s) {
  uint64_t total = 0;
  std::istringstream err(s.err_so_far());
  for (std::string line; std::getline(err, line);) {
    if (line.find("evicted idle unfollowed sessions") == std::string::npos) continue;
    const size_t at = line.find("count: ");
    if (at != std::string::npos) total += std::stoull(line.substr(at + 7));
  }
  return total;
}

// A fork lives in memory only: nobody following it must not cost it its
// life. The sweep's idle time is fixed (30 s), so the test waits that long,
// until the sweep has evicted the two ordinary sessions: one created before
// the fork, one after it, so the fork has been idle for the whole time.
TEST(RpcFork, AnUnfollowedForkOutlivesIdleEviction) {
  ScriptedHome h;
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "base"}}));
  const std::string fork =
      text_of(ok_value(rpc(s, "session/fork", json::Object{{"session_id", "base"}})), "session_id");
  ASSERT_FALSE(fork.empty());
  ok_value(rpc(s, "session/create", json::Object{{"session_id", "later"}}));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (evicted_so_far(s) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(evicted_so_far(s), 2u) << s.err_so_far();
  const json::Value page = rpc(s, "session/page", json::Object{{"session_id", fork}});
  EXPECT_EQ(error_of(page), "");
  EXPECT_FALSE(listed(s, fork).is_null());
  EXPECT_EQ(s.stop().status, 0);
}

// ---- an accepted prompt is in the log ---------------------------------------------

// The answer "accepted" comes once the prompt's record is in the log file:
// a process killed the moment the answer arrives still owes every prompt
// it took.
TEST(RpcPrompt, AnAcceptedPromptSurvivesAKillTheMomentItIsAnswered) {
  constexpr int kPrompts = 50;
  ScriptedHome h;
  for (int i = 0; i < kPrompts; ++i) {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    if (i == 0) ok_value(rpc(s, "session/create", json::Object{{"session_id", "kept"}}));
    const json::Value reply =
        rpc(s, "session/prompt", text_prompt("kept", "d" + std::to_string(i), "note " + std::to_string(i)));
    s.send_signal(SIGKILL);
    s.wait();
    ASSERT_EQ(error_of(reply), "") << json::to_string(reply);
  }
  // After a restart (which opens the log, as a resume does) every one is
  // still there.
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    EXPECT_EQ(error_of(rpc(s, "session/page", json::Object{{"session_id", "kept"}})), "");
    s.send_signal(SIGKILL);
    s.wait();
  }
  for (int i = 0; i < kPrompts; ++i) {
    EXPECT_GE(log_lines_with(h, {R"("item_id":"d)" + std::to_string(i) + "\""}), 1u) << i;
  }
}

// ---- a delete against the calls racing it ----------------------------------------

// The requests that reached the model provider carrying `marker`, once it
// has read everything sent to it so far.
size_t provider_requests_with(ScriptedHome& h, const std::string& marker) {
  EXPECT_TRUE(testing::eventually([&] { return h.provider.server().caught_up(); }));
  size_t n = 0;
  for (const testing::RecordedRequest& r : h.provider.server().requests()) {
    n += r.body.find(marker) != std::string::npos ? 1 : 0;
  }
  return n;
}

// A delete and another call of the same session at once, a hundred times
// for each kind of call, on sessions live in this server and sessions only
// on disk (made by an earlier run): every delete answers success, the
// other call ran before it or is refused "session not found", and nothing
// of the session is left: not listed, no model request after the delete's
// answer, no later prompt taken, no file.
TEST(RpcDelete, RacingCallsNeverOutliveADelete) {
  constexpr int kRaces = 100;
  struct Kind {
    const char* method;
    const char* refusal;
  };
  const Kind kKinds[] = {{"session/prompt", "session/not-found: session not found"},
                         {"session/update-config", "session/not-found: session not found"},
                         {"session/fork", "session/not-found: parent session not found"}};
  const size_t kSessions = std::size(kKinds) * kRaces;
  ScriptedHome h;
  answer_titles(h, kRaces);
  for (int i = 0; i < kRaces; ++i) h.provider.enqueue(ScriptedReply().text("noted"));
  // Every other session is made by an earlier run: the race resolves it
  // from its log.
  std::vector<std::string> cold;
  {
    ServeProcess earlier(h);
    ASSERT_TRUE(earlier.ready()) << earlier.ready_error();
    for (size_t i = 0; i < kSessions / 2; ++i) {
      cold.push_back(text_of(ok_value(rpc(earlier, "session/create", json::Object{})), "session_id"));
    }
    EXPECT_EQ(earlier.stop().status, 0);
  }
  ServeProcess s(h);
  ASSERT_TRUE(s.ready()) << s.ready_error();

  struct Outcome {
    std::string id;
    json::Value deleted, other;
    size_t requests_at_answer = 0;
  };
  std::vector<Outcome> outcomes;
  size_t refused = 0;
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const Kind& kind = kKinds[k];
    for (int i = 0; i < kRaces; ++i) {
      Outcome o;
      const size_t n = k * kRaces + static_cast<size_t>(i);
      o.id = n % 2 == 1 ? cold[n / 2]
                        : text_of(ok_value(rpc(s, "session/create", json::Object{})), "session_id");
      ASSERT_FALSE(o.id.empty());
      const json::Value args = kind.method == std::string_view("session/prompt")
                                   ? text_prompt(o.id, "r", "note for " + o.id)
                                   : kind.method == std::string_view("session/fork")
                                         ? json::Value(json::Object{{"session_id", o.id}})
                                         : json::Value(json::Object{{"session_id", o.id}, {"plan_mode", true}});
      std::atomic<int> ready{0};
      auto together = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
      };
      std::thread other([&] {
        together();
        o.other = rpc(s, kind.method, args);
      });
      together();
      o.deleted = rpc(s, "session/delete", json::Object{{"session_id", o.id}});
      o.requests_at_answer = provider_requests_with(h, o.id);
      other.join();
      SCOPED_TRACE(std::string(kind.method) + " " + o.id);
      EXPECT_EQ(json::to_string(ok_value(o.deleted)),
                R"({"deleted_from_disk":true,"session_id":")" + o.id + R"("})");
      if (!error_of(o.other).empty()) {
        ++refused;
        EXPECT_EQ(error_of(o.other), kind.refusal);
      }
      EXPECT_TRUE(listed(s, o.id).is_null());
      EXPECT_EQ(error_of(rpc(s, "session/prompt", text_prompt(o.id, "later", "later " + o.id))),
                "session/not-found: session not found");
      outcomes.push_back(std::move(o));
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, outcomes.size());
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.id);
    EXPECT_TRUE(listed(s, o.id).is_null());
    EXPECT_EQ(provider_requests_with(h, o.id), o.requests_at_answer);
    EXPECT_EQ(files_named(h, o.id), std::vector<fs::path>{});
  }
  EXPECT_EQ(s.stop().status, 0);
}

// ---- approvals and questions settled in the history -------------------------------

// A turn waits for an approval (a write asking for full access) or for the
// user's answer to a question; a cancel, an orderly stop (SIGTERM) or a
// crash (SIGKILL) ends it. After a restart the history shows the approval
// or question settled "cancelled" before the turn's end, which says
// "interrupted" (after a crash, once the session is made live again).
TEST(RpcSettlements, ACancelAStopOrACrashLeavesTheWaitSettledInTheHistory) {
  enum class End { kCancel, kStop, kKill };
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* asked;    // the record and the history event's data key
    const char* settled;  // likewise, for its settlement
    const char* id_key;
    End end;
  };
  const ScriptedReply approval = testing::escalated_write();
  const ScriptedReply question = ScriptedReply().tool_call(
      "q1", "ask_user_question",
      {R"({"questions":[{"id":"go","question":"Go on?","header":"Go","options":[{"label":"Yes"},{"label":"No"}]}]})"});
  const Case kCases[] = {
      {"approval, cancel", approval, "approval_request", "approval_request_settled", "approval_id", End::kCancel},
      {"approval, stop", approval, "approval_request", "approval_request_settled", "approval_id", End::kStop},
      {"approval, crash", approval, "approval_request", "approval_request_settled", "approval_id", End::kKill},
      {"question, cancel", question, "user_question", "user_question_settled", "question_id", End::kCancel},
      {"question, stop", question, "user_question", "user_question_settled", "question_id", End::kStop},
      {"question, crash", question, "user_question", "user_question_settled", "question_id", End::kKill},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedHome h;
    answer_titles(h, 2);
    h.provider.enqueue(c.reply);
    {
      ServeProcess s(h);
      ASSERT_TRUE(s.ready()) << s.ready_error();
      ok_value(rpc(s, "session/create", json::Object{{"session_id", "waits"}}));
      ok_value(rpc(s, "session/prompt", text_prompt("waits", "p1", "go")));
      ASSERT_TRUE(testing::eventually([&] {
        return log_lines_with(h, {std::string(R"("type":")") + c.asked + R"(")"}) == 1;
      })) << s.err_so_far();
      if (c.end == End::kKill) {
        s.send_signal(SIGKILL);
        s.wait();
      } else if (c.end == End::kStop) {
        s.send_signal(SIGTERM);
        EXPECT_EQ(s.wait().status, 0);
      } else {
        ok_value(rpc(s, "session/cancel", json::Object{{"session_id", "waits"}}));
        ASSERT_TRUE(wait_for(s, "waits", turn_ended));
        EXPECT_EQ(s.stop().status, 0);
      }
    }
    ServeProcess t(h);
    ASSERT_TRUE(t.ready()) << t.ready_error();
    if (c.end == End::kKill) {
      // Made live again: the cut turn is closed, and what it waited for.
      h.provider.enqueue(ScriptedReply().text("again"));
      ok_value(rpc(t, "session/prompt", text_prompt("waits", "p2", "again")));
      ASSERT_TRUE(wait_for_turn_end_after(t, "waits", [&] { return log_lines_with(h, {R"("rpc_id":"p2")"}) == 1; }));
    }
    const json::Value page = ok_value(rpc(t, "session/page", json::Object{{"session_id", "waits"}}));
    std::string asked_id, settled_id, outcome, turn_end;
    uint64_t settled_seq = 0, end_seq = 0;
    for (const json::Value& r : page.find("records")->as_array()) {
      const json::Value& data = *r.find("data");
      if (const json::Value* a = data.find(c.asked)) asked_id = text_of(*a, c.id_key);
      if (const json::Value* d = data.find(c.settled)) {
        settled_id = text_of(*d, c.id_key);
        outcome = text_of(*d, "outcome");
        settled_seq = r.find("seq")->as_u64();
      }
      if (text_of(r, "type") == "turn-end" && data.find("turn")->as_u64() == 1) {  // the cut one's
        turn_end = text_of(data, "reason");
        end_seq = r.find("seq")->as_u64();
      }
    }
    EXPECT_FALSE(asked_id.empty()) << json::to_string(page);
    EXPECT_EQ(settled_id, asked_id);
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(turn_end, "interrupted");
    EXPECT_LT(settled_seq, end_seq);
    EXPECT_EQ(t.stop().status, 0);
  }
}

// ---- the behaviour sidecar --------------------------------------------------------

size_t opening_records(const ScriptedHome& h) {
  size_t n = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(h.home / "behavior", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) n += line.find("/opened/") != std::string::npos;
  }
  return n;
}

// Paging a stored session and listing it cold leave its sidecar as it was;
// the run that prompts it again adds its one opening.
TEST(RpcBehaviorSidecar, OnlyAnOpeningThatWritesAddsAnOpeningRecord) {
  ScriptedHome h;
  answer_titles(h, 2);
  h.provider.enqueue(ScriptedReply().text("first answer"));
  h.provider.enqueue(ScriptedReply().text("second answer"));
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    ok_value(rpc(s, "session/create", json::Object{{"session_id", "traced"}}));
    ok_value(rpc(s, "session/prompt", text_prompt("traced", "p1", "first")));
    ASSERT_TRUE(wait_for(s, "traced", turn_ended));
    EXPECT_EQ(s.stop().status, 0);
  }
  ASSERT_EQ(opening_records(h), 1u);
  {
    ServeProcess s(h);
    ASSERT_TRUE(s.ready()) << s.ready_error();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(error_of(rpc(s, "session/page", json::Object{{"session_id", "traced"}})), "");
      EXPECT_FALSE(listed(s, "traced").is_null());
    }
    ok_value(rpc(s, "session/prompt", text_prompt("traced", "p2", "second")));
    ASSERT_TRUE(wait_for_turn_end_after(s, "traced", [&] {
      return log_lines_with(h, {R"("rpc_id":"p2")"}) == 1;
    }));
    EXPECT_EQ(s.stop().status, 0);
  }
  EXPECT_EQ(opening_records(h), 2u);
}

}  // namespace
}  // namespace brelm::rpc
