// `brelm trace` as a user runs it: stored logs in a real home, the records
// on standard output or in --out, the failures with their messages.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "async/runtime.h"
#include "base/uuid.h"
#include "config/llm.h"
#include "persistence/factory.h"
#include "routes/models_cache.h"
#include "trace/test_support.h"
#include "tests/support/brelm_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_provider.h"
#include "brelm_test_paths.h"

namespace brelm::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::run_brelm;
using testing::slurp;

constexpr const char* kId = "5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162";
constexpr const char* kInstallation = "0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e";

const fs::path kTraceFixtures = fs::path(BRELM_SOURCE_DIR) / "src/trace/testdata";
const fs::path kExpected = fs::path(BRELM_SOURCE_DIR) / "src/cmd/brelm/testdata/trace";

// A home with a fixed installation id and a session directory.
struct TraceHome {
  base::test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path sessions = home / "sessions";

  TraceHome() {
    fs::create_directories(sessions);
    base::test::write_file(home / "installation_id", std::string(kInstallation) + "\n");
  }
  fs::path put_log(const std::string& project, const std::string& text,
                   const std::string& id = kId) {
    fs::create_directories(sessions / project);
    const fs::path p = sessions / project / (id + ".jsonl");
    base::test::write_file(p, text);
    return p;
  }
  Ran trace(std::vector<std::string> args) const {
    std::vector<std::string> all{"--home", home.string(), "trace"};
    all.insert(all.end(), args.begin(), args.end());
    return run_brelm(all, tmp.path(), std::nullopt, {"Y_LORN_DEPLOYMENT_LABEL=golden-ci"});
  }
};

std::string fixture(const std::string& name) {
  return slurp(kTraceFixtures / (name + ".log.jsonl"));
}

// The record lines of `text` whose type is `type`, in order.
std::vector<std::string> lines_of_type(const std::string& text, const std::string& type) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"record_type\":\"" + type + "\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Instants taken from the clock of the run (at or after `since`, an ISO
// text) replaced by "<now>": the rest of a record is fixed by its log.
std::string mask_now(const std::string& text, const std::string& since) {
  static const std::regex kInstant(R"re("(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")re");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kInstant), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += (*it)[1].str() >= since ? std::string("\"<now>\"") : (*it)[0].str();
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::string iso_now_minus_a_minute() {
  const std::time_t t = std::time(nullptr) - 60;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

// Logs `brelm run` cannot make yet (jobs, subagents, code cells, waits,
// todos, goals, plan mode, queued prompts, what comes between turns, a turn
// the process left running) and one with unknown kinds, blank, bad and
// torn lines: the --out file byte for byte, times of the run masked.
TEST(BrelmTrace, StoredLogsGiveTheirExpectedRecords) {
  struct Case {
    std::string name;
    std::string log;
    std::string err;  // the warnings; the summary line is checked apart
  };
  const Case kCases[] = {
      {"background_jobs", fixture("background_jobs"), ""},
      {"job_outcomes", fixture("job_outcomes"), ""},
      {"subagents", fixture("subagents"), ""},
      {"code_cell", fixture("code_cell"), ""},
      {"waits", fixture("waits"), ""},
      {"todos_goals_queue", fixture("todos_goals_queue"), ""},
      {"between_turns", fixture("between_turns"), ""},
      {"running_turn", fixture("running_turn"), ""},
      {"odd_lines", slurp(kExpected / "odd_lines.log.jsonl"),
       "warning: {log}:3 skipped (*)\nwarning: {log}:5 skipped (*)\n"
       "warning: {log}:6 skipped (*)\nwarning: {log}:15 skipped (*)\n"},
  };
  const bool rewrite = std::getenv("BRELM_REWRITE_GOLDEN") != nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceHome h;
    const fs::path log = h.put_log("proj", c.log);
    const fs::path out = h.tmp.path() / "out.jsonl";
    const std::string since = iso_now_minus_a_minute();
    const Ran r = h.trace({kId, "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string got = mask_now(slurp(out), since);
    const fs::path expected = kExpected / (c.name + ".trace.jsonl");
    if (rewrite) base::test::write_file(expected, got);
    EXPECT_EQ(got, slurp(expected)) << "set BRELM_REWRITE_GOLDEN=1 to rewrite " << expected;

    // Standard error: the warnings, then the summary.
    const size_t records = std::count(got.begin(), got.end(), '\n');
    std::string err = std::regex_replace(r.err, std::regex(R"(skipped \(.*\)\n)"), "skipped (*)\n");
    const std::string summary_tail = " -> " + out.string() + "\n";
    ASSERT_TRUE(err.ends_with(summary_tail)) << r.err;
    err.resize(err.size() - summary_tail.size());
    const size_t cut = err.rfind('\n', err.size() - 1);
    const std::string summary = err.substr(cut == std::string::npos ? 0 : cut + 1);
    err.resize(cut == std::string::npos ? 0 : cut + 1);
    EXPECT_TRUE(summary.starts_with(std::to_string(records) + " records, ")) << summary;
    EXPECT_EQ(err, std::regex_replace(c.err, std::regex(R"(\{log\})"), log.string()));
  }
}

// Standard output holds the same records as --out, the summary aside.
TEST(BrelmTrace, StandardOutputHoldsTheRecordsAndNothingElse) {
  TraceHome h;
  h.put_log("proj", fixture("waits"));
  const std::string since = iso_now_minus_a_minute();
  const Ran r = h.trace({kId});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mask_now(r.out, since), slurp(kExpected / "waits.trace.jsonl"));
}

TEST(BrelmTrace, FindsTheLogAndFailsWithItsMessage) {
  const std::string kLog = fixture("simple_turn");
  struct Case {
    const char* name;
    std::function<void(TraceHome&)> setup;
    std::vector<std::string> args;  // "{out}": a path in a missing folder
    int status;
    std::string err;  // "{sessions}", "{home}", "{out}" replaced; "*" ends a prefix
    bool output = false;
  };
  const Case kCases[] = {
      {"upper case", [&](TraceHome& h) { h.put_log("p", kLog); },
       {"5F0E3C1A-9B2D-4E8F-A7C6-1D2E3F405162"}, 0, "", true},
      {"braces", [&](TraceHome& h) { h.put_log("p", kLog); },
       {"{5f0e3c1a-9b2d-4e8f-a7c6-1d2e3f405162}"}, 0, "", true},
      {"bad id", [](TraceHome&) {}, {"5f0e3c1a-nope"}, 1,
       "Y-Lorn: not a session id (uuid): 5f0e3c1a-nope: *"},
      {"no session folder", [](TraceHome& h) { fs::remove_all(h.sessions); }, {kId}, 1,
       "Y-Lorn: session dir not found: {sessions} (check --home / config paths)\n"},
      {"a log only at the folder's root",
       [&](TraceHome& h) { base::test::write_file(h.sessions / (std::string(kId) + ".jsonl"), kLog); },
       {kId}, 1, "Y-Lorn: no session log for " + std::string(kId) + " under {sessions}\n"},
      {"a directory named as the log",
       [](TraceHome& h) { fs::create_directories(h.sessions / "p" / (std::string(kId) + ".jsonl")); },
       {kId}, 1, "Y-Lorn: no session log for " + std::string(kId) + " under {sessions}\n"},
      {"--out in a missing folder", [&](TraceHome& h) { h.put_log("p", kLog); },
       {kId, "--out", "{out}"}, 1, "Y-Lorn: write {out}: *"},
      {"every line bad", [](TraceHome& h) { h.put_log("p", "nope\n{\"seq\":1}\n"); }, {kId}, 0,
       "warning: *"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceHome h;
    c.setup(h);
    const std::string out = (h.tmp.path() / "missing" / "out.jsonl").string();
    std::vector<std::string> args = c.args;
    for (std::string& a : args) a = std::regex_replace(a, std::regex(R"(\{out\})"), out);
    const Ran r = h.trace(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string err = std::regex_replace(c.err, std::regex(R"(\{sessions\})"), h.sessions.string());
    err = std::regex_replace(err, std::regex(R"(\{out\})"), out);
    if (err.ends_with("*")) {
      err.pop_back();
      EXPECT_TRUE(r.err.starts_with(err)) << r.err;
    } else {
      EXPECT_EQ(r.err, err);
    }
    EXPECT_EQ(!r.out.empty(), c.output) << r.out;
    if (c.output) {
      EXPECT_NE(r.out.find("\"record_type\":\"turn_ended\""), std::string::npos);
    }
  }
}

TEST(BrelmTrace, TheNewerOfTwoProjectFoldersIsTraced) {
  TraceHome h;
  const fs::path old_log = h.put_log("a", fixture("session_only"));
  h.put_log("b", fixture("simple_turn"));
  fs::last_write_time(old_log, fs::file_time_type::clock::now() - std::chrono::hours(1));
  Ran r = h.trace({kId});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of_type(r.out, "turn_ended").size(), 1u);

  fs::last_write_time(old_log, fs::file_time_type::clock::now() + std::chrono::hours(1));
  r = h.trace({kId});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of_type(r.out, "turn_ended").size(), 0u);
}

// Without the installation id file each run has an id of its own; a new
// --out file is private, an existing one keeps its mode.
TEST(BrelmTrace, AnIdPerRunWithoutTheFileAndThePrivateOutFile) {
  TraceHome h;
  h.put_log("p", fixture("simple_turn"));
  fs::remove(h.home / "installation_id");
  const Ran a = h.trace({kId});
  const Ran b = h.trace({kId});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  const std::regex kIdOf(R"re("installation_id":"([0-9a-f-]{36})")re");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(a.out, ma, kIdOf));
  ASSERT_TRUE(std::regex_search(b.out, mb, kIdOf));
  EXPECT_NE(ma[1].str(), mb[1].str());
  EXPECT_FALSE(fs::exists(h.home / "installation_id"));

  const fs::path fresh = h.tmp.path() / "fresh.jsonl";
  const fs::path kept = h.tmp.path() / "kept.jsonl";
  base::test::write_file(kept, "old text that is longer than nothing\n");
  fs::permissions(kept, fs::perms(0644));
  ASSERT_EQ(h.trace({kId, "--out", fresh.string()}).status, 0);
  ASSERT_EQ(h.trace({kId, "--out", kept.string()}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(slurp(kept).find("old text"), std::string::npos);
}

// Logs holding a marker in every text anyone wrote, appended through the
// file factory: no marker in what `brelm trace` prints.
TEST(BrelmTrace, NoTextOfTheSessionInTheRecords) {
  for (const trace::test::MarkedLog& log : trace::test::marked_logs()) {
    SCOPED_TRACE(log.name);
    TraceHome h;
    const base::Uuid id = base::Uuid::new_v4();
    {
      async::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
      persistence::AsyncLocalFsFactory factory(
          rt.blocking(), persistence::LocalFactoryOptions::from_config(h.sessions, {}));
      auto created = rt.block_on(factory.create_log(id, "/ws"));
      ASSERT_TRUE(created && *created);
      for (const auto& e : log.records) {
        auto r = (*created)->append_best_effort(e.kind);
        ASSERT_TRUE(r) << r.error().message;
      }
      rt.block_on(factory.flush_all());
    }
    const Ran r = h.trace({id.to_string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_FALSE(trace::test::holds_marker(r.out)) << r.out;
    EXPECT_FALSE(trace::test::holds_marker(r.err)) << r.err;
  }
}

// `brelm trace` of the run's session: its turn, step and call lines equal
// the sidecar's but for `written_at`. Returns its output.
std::string expect_sidecar_is_the_trace(const testing::ScriptedHome& h, const std::string& id,
                                        const std::string& live) {
  const Ran traced =
      run_brelm({"--home", h.home.string(), "trace", id}, h.tmp.path(), std::nullopt, h.env);
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.err, "");
  const std::regex kWritten(R"re("written_at":"[^"]*")re");
  for (const std::string type : {"turn_started", "llm_step", "tool_call", "turn_ended"}) {
    SCOPED_TRACE(type);
    std::vector<std::string> a = lines_of_type(live, type);
    std::vector<std::string> b = lines_of_type(traced.out, type);
    for (auto* v : {&a, &b}) {
      for (std::string& line : *v) line = std::regex_replace(line, kWritten, "");
    }
    EXPECT_EQ(a, b);
  }
  return traced.out;
}

// The sidecar as `brelm run` writes it: step 1's records while step 2's
// reply waits, a private folder and file, the same turn, step and call
// lines as `brelm trace` of the stored log gives, and no text of the
// session (prompt, file names, contents, commands, answers) in either.
TEST(BrelmRunSidecar, GrowsDuringTheRunAndEqualsTheTraceWithoutTheSessionsText) {
  testing::ScriptedHome h;
  const std::vector<std::string> kMarkers{"QZPROMPTQZ", "QZFILEQZ", "QZCONTENTQZ", "QZCMDQZ",
                                          "QZREASONQZ", "QZANSWERQZ", "QZMISSINGQZ"};
  base::test::write_file(h.workspace / "QZFILEQZ.txt", "QZCONTENTQZ old\n");
  const fs::path sidecars = h.home / "behavior";
  auto sidecar_text = [&] {
    if (!fs::exists(sidecars)) return std::string();
    for (const auto& e : fs::directory_iterator(sidecars)) return slurp(e.path());
    return std::string();
  };
  using testing::ScriptedReply;
  h.provider.enqueue(ScriptedReply().reasoning("QZREASONQZ first").tool_call(
      "call-glob", "glob", {R"({"pattern":"*.txt"})"}));
  std::string seen_while_paused;
  h.provider.when(
      [&](const testing::RecordedRequest& r) {
        if (r.body.find("call-glob") == std::string::npos) return false;
        testing::LoopbackServer::wait_until(
            [&] { return sidecar_text().find("/turn/1/step/1/tool_call/0") != std::string::npos; },
            testing::Millis(60'000));
        seen_while_paused = sidecar_text();
        return true;
      },
      ScriptedReply().tool_call("call-read", "read", {R"({"file_path":"QZFILEQZ.txt"})"}));
  h.provider.enqueue(ScriptedReply().tool_call(
      "call-edit", "edit",
      {R"({"file_path":"QZFILEQZ.txt","old_string":"old","new_string":"QZCONTENTQZ new"})"}));
  h.provider.enqueue(ScriptedReply().tool_call(
      "call-write", "write", {R"({"file_path":"QZFILEQZ-2.txt","content":"QZCONTENTQZ"})"}));
  h.provider.enqueue(
      ScriptedReply().tool_call("call-bash", "bash", {R"({"command":"echo QZCMDQZ"})"}));
  h.provider.enqueue(
      ScriptedReply().tool_call("call-missing", "read", {R"({"file_path":"QZMISSINGQZ.txt"})"}));
  h.provider.enqueue(ScriptedReply().text("QZANSWERQZ done"));
  const Ran r = h.run({"run", "QZPROMPTQZ please"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(seen_while_paused.find("\"record_type\":\"llm_step\""), std::string::npos)
      << seen_while_paused;
  EXPECT_EQ(seen_while_paused.find("/turn/1/step/2"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(sidecars.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  const std::string id = logs[0].stem().string();
  const fs::path sidecar = sidecars / (id + ".behavior.jsonl");
  ASSERT_EQ(::stat(sidecar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const std::string live = slurp(sidecar);
  const std::string traced = expect_sidecar_is_the_trace(h, id, live);
  EXPECT_EQ(lines_of_type(live, "tool_call").size(), 6u);
  EXPECT_NE(live.find("\"turn_outcome\":\"completed\""), std::string::npos) << live;
  for (const std::string& m : kMarkers) {
    EXPECT_EQ(live.find(m), std::string::npos) << m;
    EXPECT_EQ(traced.find(m), std::string::npos) << m;
  }
}

// Runs that end otherwise: a denied approval (only its error code is
// kept), a turn failed by the provider, a step retried after a busy reply.
TEST(BrelmRunSidecar, FailedRetriedAndDeniedRunsEqualTheTrace) {
  using testing::ScriptedReply;
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedHome&)> script;
    int status;
    std::string in_ended;  // a text the turn_ended line holds
  };
  const Case kCases[] = {
      {"denied approval",
       [](testing::ScriptedHome& h) {
         base::test::write_file(h.home / ".credentials.yaml", "");
         fs::permissions(h.home / ".credentials.yaml", fs::perms(0600));
         h.provider.enqueue(ScriptedReply().tool_call(
             "c1", "read", {R"({"file_path":")" + (h.home / ".credentials.yaml").string() + R"("})"}));
         h.provider.enqueue(ScriptedReply().text("not allowed"));
       },
       0, "\"succeeded\":false"},
      {"failed turn",
       [](testing::ScriptedHome& h) {
         for (int i = 0; i < 4; ++i) h.provider.enqueue(ScriptedReply::http_error(400, "bad request"));
       },
       1, "\"turn_outcome\":\"error\""},
      {"retried step",
       [](testing::ScriptedHome& h) {
         h.provider.enqueue(ScriptedReply::http_error(503, "busy", "0"));
         h.provider.enqueue(ScriptedReply().reasoning("hmm").text("fine"));
       },
       0, "\"llm_retry_count\":1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedHome h;
    c.script(h);
    const Ran r = h.run({"run", "go"});
    ASSERT_EQ(r.status, c.status) << r.err;
    const auto logs = h.session_logs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string id = logs[0].stem().string();
    const std::string live = slurp(h.home / "behavior" / (id + ".behavior.jsonl"));
    expect_sidecar_is_the_trace(h, id, live);
    const auto ended = lines_of_type(live, "turn_ended");
    ASSERT_EQ(ended.size(), 1u) << live;
    EXPECT_NE(ended[0].find(c.in_ended), std::string::npos) << ended[0];
  }
}

// A run whose context window (the model cache's) is too small for its
// reads: the first results are summarised before the last step, and the
// sidecar still equals the trace of the compacted log.
TEST(BrelmRunSidecar, ACompactedRunEqualsTheTrace) {
  using testing::ScriptedReply;
  testing::ScriptedHome h;
  // The threshold is 80% of the window: 20,000 tokens, which the prompt
  // size the third reply reports passes.
  ASSERT_TRUE(testing::write_model_window(h.home, 25'000));
  // Results of ~6,700 characters each: under the pruner's limit, so that
  // only a summary of the first two makes room.
  for (int i = 1; i <= 3; ++i) {
    std::string text;
    for (int line = 0; line < 70; ++line) text += std::string(90, static_cast<char>('a' + line % 26)) + "\n";
    base::test::write_file(h.workspace / ("big" + std::to_string(i) + ".txt"), text);
    h.provider.enqueue(ScriptedReply()
                           .tool_call("call-" + std::to_string(i), "read",
                                      {R"({"file_path":"big)" + std::to_string(i) + R"(.txt"})"})
                           .usage(i < 3 ? 3'000 : 21'000, 20));
  }
  h.provider.when_body_contains("Condense the conversation ABOVE",
                                ScriptedReply().text(testing::checkpoint_answer("read")));
  h.provider.enqueue(ScriptedReply().text("done"));
  const Ran r = h.run({"run", "read the three files"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto logs = h.session_logs();
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_NE(slurp(logs[0]).find("\"type\":\"compaction_summary\""), std::string::npos) << r.err;
  const std::string id = logs[0].stem().string();
  const std::string live = slurp(h.home / "behavior" / (id + ".behavior.jsonl"));
  expect_sidecar_is_the_trace(h, id, live);
  EXPECT_EQ(lines_of_type(live, "tool_call").size(), 3u) << live;
  EXPECT_EQ(lines_of_type(live, "llm_step").size(), 4u) << live;  // the summary is no step
  const auto ended = lines_of_type(live, "turn_ended");
  ASSERT_EQ(ended.size(), 1u) << live;
  EXPECT_NE(ended[0].find("\"turn_outcome\":\"completed\""), std::string::npos) << ended[0];
}

// With the telemetry backend off no sidecar is written.
TEST(BrelmRunSidecar, NoneWithTheBackendOff) {
  testing::ScriptedHome h;
  base::test::write_file(h.home / "settings.yaml", "telemetry: {backend: off}\n");
  h.provider.enqueue(testing::ScriptedReply().text("hi"));
  const Ran r = h.run({"run", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(h.home / "behavior"));
}

}  // namespace
}  // namespace brelm::cmd
