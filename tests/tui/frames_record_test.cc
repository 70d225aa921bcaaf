// The frames of tests/tui/frames recorded through the terminal UI's own
// client from the real server: `brelm serve` started as the terminal UI
// starts it, in a home whose model is the scripted provider (real SSE on
// loopback); the client creates a session, follows it, drives scripted
// turns over unary calls and keeps every frame the multiplexer sends, in
// order. Times and ids are normalised; the lines are compared with the
// stored ones (BRELM_REWRITE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "brelm_test_paths.h"
#include "config/llm.h"
#include "routes/models_cache.h"
#include "tests/support/brelm_process.h"
#include "tests/support/scripted_provider.h"
#include "tests/tui/frame_normalise.h"
#include "tui_client/child_server.h"
#include "tui_client/http_ws_client.h"
#include "tui_client/session_requests.h"
#include "tui_client/test_support.h"

namespace brelm::tui::testing {
namespace {

using namespace std::chrono_literals;
using brelm::testing::ScriptedHome;
using brelm::testing::ScriptedReply;
using tui_client::BackendClient;
using tui_client::ClientFrame;
using Stop = std::function<bool(const json::Value&)>;

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

Stop frame_of(std::string type) {
  return [type](const json::Value& f) { return str(f, "type") == type; };
}
// A session event that carries `member` in its data.
Stop event_with(std::string member) {
  return [member](const json::Value& f) {
    if (str(f, "type") != "event") return false;
    const json::Value* data = f.find("event")->find("data");
    return data != nullptr && data->find(member) != nullptr;
  };
}
Stop turn_end(uint64_t turn) {
  return [turn](const json::Value& f) {
    if (str(f, "type") != "event" || str(*f.find("event"), "type") != "turn-end") return false;
    return f.find("event")->find("data")->find("turn")->as_u64() == turn;
  };
}
Stop event_of(std::string type) {
  return [type](const json::Value& f) {
    return str(f, "type") == "event" && str(*f.find("event"), "type") == type;
  };
}

// The `seq`s a frame carries: an event's own, a projections frame's
// cursor, an attempt's start point and its committed message.
void shift_seqs(json::Value& frame, uint64_t by) {
  auto at = [](json::Value* v, std::string_view key) -> json::Value* {
    return v != nullptr && v->is_object() ? v->as_object().find(key) : nullptr;
  };
  auto bump = [by](json::Value* v) {
    if (v != nullptr && v->is_u64()) *v = json::Value(v->as_u64() + by);
  };
  bump(at(at(&frame, "event"), "seq"));
  bump(at(at(&frame, "projections"), "cursor"));
  bump(at(at(&frame, "frame"), "started_after_seq"));
  bump(at(at(at(&frame, "frame"), "outcome"), "seq"));
}

// An answered question or approval is settled (recorded, then announced)
// by a task of its own while the waiting tool returns: the settlement may
// reach a stream after the tool's result, and after the frames that follow
// it (the step's end, its projections, the next step's start). A recording
// keeps the settlement just before the result: it takes the result's
// `seq`, and the frames it passes over number on by one.
void settlement_before_result(std::vector<json::Value>& frames) {
  const Stop result = event_of("tool-result");
  auto settled = [](const json::Value& f) {
    return event_with("user_question_settled")(f) || event_with("approval_request_settled")(f);
  };
  auto stream = [](const json::Value& f) { return f.find("stream_id")->as_u64(); };
  for (std::size_t j = 0; j < frames.size(); ++j) {
    if (!settled(frames[j])) continue;
    std::size_t i = j;
    while (i > 0 && stream(frames[i - 1]) == stream(frames[j]) && !result(frames[i - 1]) &&
           !settled(frames[i - 1])) {
      --i;
    }
    if (i == 0 || stream(frames[i - 1]) != stream(frames[j]) || !result(frames[i - 1])) continue;
    --i;  // the result
    const json::Value seq = *frames[i].find("event")->find("seq");
    json::Value moved = std::move(frames[j]);
    moved.as_object()["event"].as_object()["seq"] = seq;
    for (std::size_t k = i; k < j; ++k) shift_seqs(frames[k], 1);
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(j));
    frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
  }
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TuiFramesRecordTest : public tui_client::testing::ClientTest {
 protected:
  void SetUp() override {
    // The server announces each route's model list to the live sessions
    // (llm-models-updated) once, in its first model-list pass, at a moment
    // that varies between runs; the follow stream numbers every event it
    // forwards, so one such event landing in a recording would shift all
    // later numbers. The pass's lines on the child's standard error tell
    // when it is over: sessions are created after it.
    std::ofstream(h_.home / "config.yaml") << "log:\n  filter: \"warn,brelm::app=debug\"\n";
    // The model's context window, so that the projections carry the
    // context gauge.
    config::ModelInfo m;
    m.id = "m";
    m.name = "m";
    m.context_window = 200000;
    auto cache = routes::model_fetcher::cache_file_path(h_.home / "cache", "scripted", "api");
    ASSERT_TRUE(cache && routes::model_fetcher::write_cache(*cache, {m}).ok());
    brelm::testing::answer_titles(h_, 3);
    tui_client::ChildOptions options;
    options.home = h_.home;
    options.env = h_.child_environment();
    auto child = run(tui_client::spawn_child_server(rt.executor(), options));
    ASSERT_TRUE(child) << child.error().chain();
    child_.emplace(std::move(*child));
    const bool announced = brelm::testing::eventually([this] { return models_announced(); });
    ASSERT_TRUE(announced) << "the first model-list pass did not announce the scripted route";
    client_ = connect_client();
    ASSERT_TRUE(client_);
    auto rx = client_->subscribe();
    ASSERT_TRUE(rx);
    rx_.emplace(std::move(*rx));
  }
  void TearDown() override {
    if (client_) run(client_->shutdown());
    if (child_) {
      auto stopped = run(child_->stop(10s));
      EXPECT_TRUE(stopped) << stopped.error().chain();
    }
  }

  // A client of the child, as a terminal UI makes one.
  std::shared_ptr<BackendClient> connect_client() {
    auto created = run(tui_client::HttpWsClient::create(rt.executor(), child_->ready().host,
                                                        child_->ready().port, child_->ready().token));
    EXPECT_TRUE(created) << created.error().chain();
    if (!created) return nullptr;
    return *created;
  }

  // Whether the child logged the scripted route's announcement, the last
  // of its first pass: the pass goes through the built-in presets, then
  // the home's, announcing each without a pause in between.
  bool models_announced() const {
    for (const log::CapturedEvent& e : capture.events()) {
      for (const auto& f : e.fields) {
        const std::string line = f.value.text();
        if (line.find("broadcasting llm/models-updated") != std::string::npos &&
            line.find("route: \"scripted-api\"") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  json::Value call(std::string method, json::Value args) {
    auto reply = run(client_->rpc(method, std::move(args)));
    EXPECT_TRUE(reply) << reply.error().chain();
    if (!reply) return json::Value();
    auto value = tui_client::remote_value(std::move(*reply), method);
    EXPECT_TRUE(value) << value.error().chain();
    return value ? std::move(*value) : json::Value();
  }

  // Keeps frames until (and with) the first that `stop` accepts.
  void until(const Stop& stop) { phase({{stop}}); }
  // Keeps frames until each list of stops was met, a frame for each stop
  // of a list in turn; the lists are met independently. The server does
  // not order the frames of its two streams against each other; within a
  // phase they are kept grouped by stream, each stream's in the order they
  // came. What a session waits for from the user ("awaiting") the state
  // stream tells when it looks, which is not tied to the follow stream's
  // frames: it stays out of the recording.
  void phase(std::vector<std::vector<Stop>> lists) {
    std::vector<json::Value> got;
    std::vector<std::size_t> met(lists.size(), 0);
    auto done = [&] {
      for (std::size_t l = 0; l < lists.size(); ++l) {
        if (met[l] < lists[l].size()) return false;
      }
      return true;
    };
    while (!done()) {
      std::optional<ClientFrame> f = next(*rx_);
      ASSERT_TRUE(f) << "the frames ended";
      if (str(f->frame, "type") == "projection" && str(f->frame, "key") == "awaiting") continue;
      for (std::size_t l = 0; l < lists.size(); ++l) {
        if (met[l] < lists[l].size() && lists[l][met[l]](f->frame)) {
          ++met[l];
          break;
        }
      }
      got.push_back(std::move(f->frame));
    }
    std::stable_sort(got.begin(), got.end(), [](const json::Value& x, const json::Value& y) {
      return x.find("stream_id")->as_u64() < y.find("stream_id")->as_u64();
    });
    settlement_before_result(got);
    for (const json::Value& f : got) frames_.push_back(f.dump());
  }

  uint64_t open_follow(const std::string& session) {
    auto id = run(tui_client::open_follow_stream(*client_, session));
    EXPECT_TRUE(id) << id.error().chain();
    until(frame_of("snapshot"));
    return id ? *id : 0;
  }
  uint64_t open_state() {
    auto id = run(client_->open_stream("session/state", json::Value(json::Object())));
    EXPECT_TRUE(id) << id.error().chain();
    until(frame_of("baseline"));
    return id ? *id : 0;
  }

  std::string create_session() {
    json::Object args{{"cwd", h_.workspace.string()}, {"client_kind", "tui"}};
    return str(call("session/create", json::Value(args)), "session_id");
  }
  void prompt(BackendClient& client, const std::string& session, std::string text, std::string request_id) {
    json::Object args{{"session_id", session},
                      {"request_id", std::move(request_id)},
                      {"mode", "queue"},
                      {"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}},
                      {"client_time_zone", json::Value()}};
    auto reply = run(client.rpc("session/prompt", json::Value(args)));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_TRUE(reply->is_ok());
  }

  // The recording, normalised, against the stored frames.
  void compare(const std::string& name) {
    const std::string path = std::string(BRELM_SOURCE_DIR) + "/tests/tui/frames/" + name + ".jsonl";
    for (const std::string& frame : frames_) {
      ASSERT_EQ(frame.find("\"llm-models-updated\""), std::string::npos)
          << "a model-list announcement landed in the recording: " << frame;
    }
    const std::vector<std::string> lines =
        normalise_frames(frames_, {{h_.workspace.string(), "/home/dev/project"},
                                   {h_.home.string(), "/home/dev/.ylorn"}});
    if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (const std::string& line : lines) out << line << '\n';
    }
    const std::vector<std::string> stored = read_lines(path);
    ASSERT_EQ(lines.size(), stored.size()) << name << ", recorded:\n" << [&] {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      return all;
    }();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], stored[i]) << name << " line " << i + 1;
  }

  ScriptedHome h_;
  std::optional<tui_client::ChildServer> child_;
  std::shared_ptr<BackendClient> client_;
  std::optional<async::Receiver<ClientFrame>> rx_;
  std::vector<std::string> frames_;
};

// A Markdown reply streamed after a read, a rename by the user, and a
// re-follow after a reconnection: the whole log in one snapshot.
TEST_F(TuiFramesRecordTest, StreamedReply) {
  const std::string session = create_session();
  ASSERT_FALSE(session.empty());
  open_follow(session);
  open_state();

  // A rename reaches the follower as a session-rename event and the state
  // stream as a title projection.
  call("session/rename", json::Value(json::Object{{"session_id", session}, {"title", "Summarise the notes"}}));

  h_.provider.enqueue(ScriptedReply()
                          .reasoning("The user wants a summary; ")
                          .reasoning("read the file first.")
                          .text("I'll read it.")
                          .tool_call("call_read", "read", {"{\"file_path\":", "\"notes.txt\"}"})
                          .usage(1200, 40));
  h_.provider.enqueue(ScriptedReply()
                          .text("# Summary\n\n")
                          .text("- **notes.txt** holds one line\n")
                          .text("- it says `remember the milk`\n")
                          .usage(1500, 60));
  prompt(*client_, session, "Summarise notes.txt", "prompt-1");
  until(event_of("turn-end"));
  until(frame_of("projections"));

  run(client_->shutdown());
  open_follow(session);
  open_state();
  compare("streamed_reply");
}

// The client comes while a turn's write waits for approval, with a prompt
// queued: its snapshot holds the approval, its baseline the queue. The
// approval and then the turn's question are answered; the queued prompt
// runs once the turn ends; then another session's deletion, and this one's.
TEST_F(TuiFramesRecordTest, ApprovalQuestionQueue) {
  const std::string other = create_session();
  const std::string session = create_session();
  ASSERT_FALSE(session.empty());
  call("session/rename", json::Value(json::Object{{"session_id", session}, {"title", "Tidy the notes"}}));
  h_.provider.enqueue(ScriptedReply()
                          .text("Writing the to-do list.")
                          .tool_call("call_write", "write",
                                     {R"({"file_path":"todo.md","content":"- buy milk\n",)",
                                      R"("sandbox_permissions":"danger-full-access",)",
                                      R"("justification":"The list goes next to the notes."})"})
                          .usage(900, 20));
  h_.provider.enqueue(ScriptedReply()
                          .tool_call("call_ask", "ask_user_question",
                                     {R"({"questions":[{"id":"scope","question":"Delete the archived notes too?",)",
                                      R"("header":"Scope","options":[{"label":"Yes","description":"archive/ as well"},)",
                                      R"({"label":"No"}]}]})"})
                          .usage(950, 10));
  h_.provider.enqueue(ScriptedReply().text("Wrote todo.md; the archive stays.").usage(1000, 10));
  h_.provider.enqueue(ScriptedReply().text("Only `todo.md` and `notes.txt` are left.").usage(1100, 12));

  // Before the recorded client comes, another one starts the turn, waits
  // for the approval it asks and queues a prompt.
  std::string approval_id;
  {
    std::shared_ptr<BackendClient> before = connect_client();
    auto rx = before->subscribe();
    ASSERT_TRUE(rx);
    ASSERT_TRUE(run(tui_client::open_follow_stream(*before, session)));
    // Following (its snapshot is out) before the turn starts, so that the
    // approval comes as an event rather than in the snapshot.
    for (;;) {
      std::optional<ClientFrame> f = next(*rx);
      ASSERT_TRUE(f) << "no snapshot";
      if (frame_of("snapshot")(f->frame)) break;
    }
    prompt(*before, session, "Clean up the notes", "prompt-1");
    while (approval_id.empty()) {
      std::optional<ClientFrame> f = next(*rx);
      ASSERT_TRUE(f) << "no approval asked";
      if (event_with("approval_request")(f->frame)) {
        approval_id = str(*f->frame.find("event")->find("data")->find("approval_request"), "approval_id");
      }
    }
    prompt(*before, session, "Then list what is left", "prompt-2");
    run(before->shutdown());
  }
  open_follow(session);
  open_state();

  call("session/approve", json::Value(json::Object{{"approval_id", approval_id}, {"decision", "allow"}}));
  // The approval's settlement comes by a task of its own: the phase waits
  // for it as well as for the question.
  phase({{event_with("user_question")}, {event_with("approval_request_settled")}});
  json::Value asked;
  for (const std::string& frame : frames_) {
    json::Value f = *json::Value::parse(frame);
    if (event_with("user_question")(f)) asked = std::move(f);
  }
  ASSERT_FALSE(asked.is_null());
  const std::string question_id = str(*asked.find("event")->find("data")->find("user_question"), "question_id");
  call("session/answer-question",
       json::Value(json::Object{{"question_id", question_id},
                                {"answer", *json::Value::parse(R"({"answers":[{"id":"scope","selected":["No"]}]})")}}));
  // The state stream shows the queue emptied when the queued prompt starts
  // the next turn.
  phase({{turn_end(1), frame_of("projections"), turn_end(2), frame_of("projections")},
         {frame_of("queue")},
         {event_with("user_question_settled")}});

  call("session/delete", json::Value(json::Object{{"session_id", other}}));
  until(event_of("session-deleted"));
  call("session/delete", json::Value(json::Object{{"session_id", session}}));
  until(frame_of("error"));
  compare("approval_question_queue");
}

}  // namespace
}  // namespace brelm::tui::testing
