// The upload loop against a loopback intake, over real spool files and a
// real upload state.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "async/runtime.h"
#include "async/test_support.h"
#include "async/timer.h"
#include "auth/file_store.h"
#include "auth/oauth_token.h"
#include "auth/token_exchange.h"
#include "base/test_files.h"
#include "http/client.h"
#include "json/value.h"
#include "log/capture.h"
#include "telemetry/intake.h"
#include "telemetry/metrics.h"
#include "telemetry/state.h"
#include "telemetry/token_source.h"
#include "telemetry/uploader.h"
#include "brelm_test_paths.h"
#include "tests/support/loopback_server.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using base::test::TempDir;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

// A token source with a scripted token and scripted refreshes.
class ScriptedTokens final : public AccessTokenSource {
 public:
  // Sent as it stands at the start of each run; a test resets it to make the run end with NoToken.
  std::optional<std::string> token = "tok";
  std::deque<std::optional<std::string>> refreshes;
  std::vector<std::string> refused;

  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return token; }
  boost::asio::awaitable<std::optional<std::string>> force_refresh(std::string rejected) override {
    refused.push_back(std::move(rejected));
    // With nothing scripted, a 401 gets no second post: send() turns the empty result into
    // Unauthorized at once.
    if (refreshes.empty()) co_return std::nullopt;
    std::optional<std::string> next = refreshes.front();
    refreshes.pop_front();
    co_return next;
  }
};

Reply ok_reply() { return Reply::text(200, "", "application/json"); }

// One small object per line for the half-open range [from, to). A line takes 8 bytes for a
// one-digit number, 9 for two digits and 10 for three, so lines(0, 2) is 16 bytes and lines(0,
// 500) is 80 + 810 + 4000 = 4890. The offset checks below rest on these sizes.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

// Joins the real HTTP client, spool files and state file to a loopback intake; the token source is
// the scripted part. GoogleTest builds a new fixture for each test, so homes, requests and offsets
// are not shared between tests.
class UploaderTest : public ::testing::Test {
 protected:
  // The client is made here and not in a constructor because ASSERT_TRUE returns from the function
  // it is in, which needs a void one.
  void SetUp() override {
    http::ClientOptions options;
    options.use_proxies = false;
    auto client = http::Client::create(rt_.executor(), options);
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // A fresh uploader over the fixture's home, intake and tokens. Tests replace single parts before
  // the first run. Two uploaders made here would share the lock and the state file, since both
  // paths come from the same home.
  Uploader uploader(UploadLimits limits = {}) {
    Uploader u;
    // The stream also decides the key prefix in the state: files in the first folder are kept
    // under "events/", those in the second under "telemetry/".
    u.streams = {{home_ / "behavior", ".behavior.jsonl", IntakeStream::kEvents},
                 {home_ / "metrics", ".metrics.jsonl", IntakeStream::kTelemetry}};
    u.lock_path = home_ / "telemetry" / "upload.lock";
    u.intake = std::make_shared<HttpIntakeClient>(intake_.url(""), client_);
    u.tokens = tokens_;
    u.state = std::make_shared<LocalUploadState>(state_path());
    u.blocking = &rt_.blocking();
    u.limits = limits;
    return u;
  }
  // Blocks the test's thread until the run is over. A run that reached the files has by then
  // waited for its last save, so the state file can be read right after.
  RunOutcome run(Uploader& u) { return async::testing::block_on(rt_, u.run_once()); }

  fs::path state_path() const { return home_ / "telemetry" / "upload-state.json"; }
  // Reads the offsets back from disk, as the next run would. Text that does not parse fails the
  // test but yields an empty map, because a function with a result cannot use ASSERT_TRUE.
  UploadState state() const {
    auto s = read_upload_state(read_file(state_path()));
    EXPECT_TRUE(s) << read_file(state_path());
    return s ? *s : UploadState{};
  }
  fs::path spool(std::string_view name, std::string_view text) const {
    return home_.write(name, text);
  }
  // Grows a file the way a spool writer would. Its size then differs from the committed offset,
  // which is what makes the next run read it again.
  void append(const fs::path& path, std::string_view text) const {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }
  // The items of each post, compact, in order.
  std::vector<std::vector<std::string>> posts() const {
    std::vector<std::vector<std::string>> out;
    // Refused and failed posts are recorded as well, so a batch that is sent again shows up twice.
    for (const RecordedRequest& r : intake_.requests()) {
      auto body = json::Value::parse(r.body);
      EXPECT_TRUE(body) << r.body;
      std::vector<std::string> items;
      if (body) {
        for (const json::Value& v : body->find("items")->as_array()) items.push_back(v.dump());
      }
      out.push_back(std::move(items));
    }
    return out;
  }
  std::vector<std::size_t> post_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& p : posts()) out.push_back(p.size());
    return out;
  }

  TempDir home_;
  // Stands before the client because members are destroyed in reverse order: the client has to go
  // while the runtime whose executor it uses still exists.
  async::Runtime rt_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  LoopbackServer intake_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>();
};

// The upload state on file, with every saved state kept in order.
class RecordedSaves final : public UploadStateStore {
 public:
  explicit RecordedSaves(fs::path path) : file_(std::move(path)) {}
  UploadState load() override { return file_.load(); }
  base::Result<void, base::IoError> save(const UploadState& state) override {
    {
      // Saves run on the blocking pool while the test reads the list from its own thread. The lock
      // covers the list alone and is released before the disk write.
      std::lock_guard lock(mu_);
      saves_.push_back(state);
    }
    return file_.save(state);
  }
  std::vector<UploadState> saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  LocalUploadState file_;
  mutable std::mutex mu_;
  std::vector<UploadState> saves_;
};

TEST_F(UploaderTest, TwelveHundredLinesGoAsFiveHundredFiveHundredAndTwoHundred) {
  const std::string text = lines(0, 1200);
  spool("behavior/s.behavior.jsonl", text);
  std::vector<std::string> states_seen;  // the state file as each post arrives
  // Called while a post waits for its reply, so each snapshot shows the file before that batch can
  // be committed.
  intake_.set_handler([&](const RecordedRequest&) {
    states_seen.push_back(read_file(state_path()));
    return ok_reply();
  });
  Uploader u = uploader();
  auto saves = std::make_shared<RecordedSaves>(state_path());
  u.state = saves;
  const RunOutcome out = run(u);
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.report, (RunReport{1200, 0, 0}));
  // Batches do not span read windows, so these sizes also need the whole text, 12090 bytes, to
  // arrive in one window.
  EXPECT_EQ(post_sizes(), (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(posts()[1].front(), R"({"n":500})");

  // Commits fall on the batches' first lines and the end of the file; a
  // save may take several commits at once, never one out of order, and
  // the run ends with the last one saved.
  const std::uint64_t line_500 = lines(0, 500).size(), line_1000 = lines(0, 1000).size();
  std::vector<std::uint64_t> saved;
  // Three or four saves are possible here. The one before sending has no key yet and counts as 0,
  // the first commit finds no save under way and writes 4890, the second at 9890 may be folded
  // into a later save, and 12090 comes last.
  for (const UploadState& s : saves->saves()) {
    auto it = s.find("events/s.behavior.jsonl");
    saved.push_back(it == s.end() ? 0 : it->second);
  }
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.front(), 0u);  // the save before sending
  EXPECT_EQ(saved.back(), text.size());
  EXPECT_TRUE(std::is_sorted(saved.begin(), saved.end()));
  for (const std::uint64_t offset : saved) {
    EXPECT_TRUE(offset == 0 || offset == line_500 || offset == line_1000 || offset == text.size())
        << offset;
  }
  // What another process could read while the run went on never ran ahead
  // of what the intake had accepted.
  ASSERT_EQ(states_seen.size(), 3u);
  // The state is saved before the first post even when it is empty, so the file already exists.
  EXPECT_EQ(states_seen[0], "{}");
  // Post i arrives after i accepted batches, but the save of the latest commit may still be
  // running. The offset seen may therefore lag, down to no key at all, while the upper bound is
  // strict: 4890 at the second post and 9890 at the third.
  for (std::size_t i = 1; i < 3; ++i) {
    auto seen = read_upload_state(states_seen[i]);
    ASSERT_TRUE(seen);
    EXPECT_LE(seen->count("events/s.behavior.jsonl") ? seen->at("events/s.behavior.jsonl") : 0,
              i == 1 ? line_500 : line_1000);
  }
  EXPECT_EQ(state(), (UploadState{{"events/s.behavior.jsonl", text.size()}}));

  // Nothing new: a second run posts nothing.
  EXPECT_EQ(run(u).report, RunReport{});
  EXPECT_EQ(intake_.requests().size(), 3u);
}

TEST_F(UploaderTest, LinesAreTrimmedCheckedBatchedByBytesAndWaitForTheirLineEnd) {
  struct Case {
    std::string_view what;
    std::string text;
    std::vector<std::vector<std::string>> posts;
    RunReport report;
    std::size_t unfinished;  // bytes at the end left for a later run
  };
  // With its quotes such a line is 307202 bytes. One fits the 524288 byte limit of a batch, two do
  // not, so the second line starts a new batch, where the one-byte item 7 still finds room.
  const std::string big(300 * 1024, 'a');
  const std::string too_big(600 * 1024, 'b');
  const std::string big_line = "\"" + big + "\"";
  // The finished lines take 8 + 1 + 5 + 9 + 11 = 34 bytes and the unfinished tail 10, so the
  // committed offset is 34 of 44. The two blank lines are passed over without being counted; "not
  // json" is the one invalid line.
  const std::string mixed = "{\"a\":1}\n\n  \t\r\nnot json\n [1, 2 ] \r\n{\"partial\"";
  const Case cases[] = {
      {"blank, invalid and unfinished lines", mixed, {{R"({"a":1})", "[1,2]"}}, {2, 0, 1},
       std::string_view("{\"partial\"").size()},
      {"only invalid lines are still committed", "x\ny\n", {}, {0, 0, 2}, 0},
      {"300 KiB lines go one per batch, 600 KiB ones are passed over",
       big_line + "\n" + big_line + "\n\"" + too_big + "\"\n7\n",
       {{big_line}, {big_line, "7"}}, {3, 0, 1}, 0},
      {"an object's members keep their order", "{\"z\":1,\"a\":{\"y\":[]}}\n",
       {{R"({"z":1,"a":{"y":[]}})"}}, {1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // Home and intake are new for each case so that offsets and recorded requests do not mix. The
    // lock and the metrics folder remain the fixture's, and no test file is put into that folder.
    TempDir home;
    home.write("behavior/f.behavior.jsonl", c.text);
    LoopbackServer intake;
    intake.set_handler([](const RecordedRequest&) { return ok_reply(); });
    Uploader u = uploader();
    u.streams[0].dir = home / "behavior";
    u.state = std::make_shared<LocalUploadState>(home / "state.json");
    u.intake = std::make_shared<HttpIntakeClient>(intake.url(""), client_);
    const RunOutcome out = run(u);
    EXPECT_FALSE(out.stop) << c.what;
    EXPECT_EQ(out.report, c.report) << c.what;
    // The bodies as sent: items re-serialised compactly, members in order.
    std::vector<std::string> sent, want;
    for (const RecordedRequest& r : intake.requests()) sent.push_back(r.body);
    for (const auto& p : c.posts) {
      // The expected body is built as text and compared byte for byte; comparing parsed values
      // could miss a changed member order or leftover white space.
      std::string body = "{\"items\":[";
      for (std::size_t i = 0; i < p.size(); ++i) body += (i ? "," : "") + p[i];
      want.push_back(body + "]}");
    }
    EXPECT_EQ(sent, want) << c.what;
    auto st = read_upload_state(read_file(home / "state.json"));
    ASSERT_TRUE(st) << c.what;
    // The offset moves past skipped lines too: "x\ny\n" causes no post and is still committed at
    // 4, so those lines are not counted again.
    EXPECT_EQ(*st, (UploadState{{"events/f.behavior.jsonl", c.text.size() - c.unfinished}}))
        << c.what;
  }
}

TEST_F(UploaderTest, AnUnfinishedLineIsSentOnceItEnds) {
  // 13 bytes, of which the first 8 are a complete line. The first run commits 8, and the second
  // one starts there and reads the second line whole, up to 16.
  const fs::path f = spool("metrics/r.metrics.jsonl", "{\"a\":1}\n{\"b\":");
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  Uploader u = uploader();
  EXPECT_EQ(run(u).report.sent, 1u);
  append(f, "2}\n");
  EXPECT_EQ(run(u).report.sent, 1u);
  EXPECT_EQ(posts(), (std::vector<std::vector<std::string>>{{R"({"a":1})"}, {R"({"b":2})"}}));
  EXPECT_EQ(intake_.requests()[0].target, "/internal/v1/telemetry");
  EXPECT_EQ(state(), (UploadState{{"telemetry/r.metrics.jsonl", fs::file_size(f)}}));
}

TEST_F(UploaderTest, AWindowWithoutALineEndIsPassedOverAndCountedOnce) {
  UploadLimits limits;
  // File a has 2509 bytes. Window 0 to 1024 has no line end and counts one skipped line, window
  // 1024 to 2048 continues it without counting, and the last window finds the line end at 2500 and
  // sends the item after it.
  limits.read_window = 1024;
  const fs::path ended = spool("behavior/a.behavior.jsonl", std::string(2500, 'x') + "\n{\"a\":1}\n");
  const fs::path open = spool("behavior/b.behavior.jsonl", std::string(1500, 'y'));
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  Uploader u = uploader(limits);
  const RunOutcome out = run(u);
  EXPECT_EQ(out.report, (RunReport{1, 0, 2}));
  EXPECT_EQ(posts(), (std::vector<std::vector<std::string>>{{R"({"a":1})"}}));
  // File b is given up at 1024 after its first full window. The remaining 476 bytes neither fill a
  // window nor end in a line end, so they are left uncommitted.
  EXPECT_EQ(state(), (UploadState{{"events/a.behavior.jsonl", fs::file_size(ended)},
                                  {"events/b.behavior.jsonl", 1024}}));
}

TEST_F(UploaderTest, AShrunkenFileAndADamagedStateAreSentFromTheStart) {
  const fs::path a = spool("behavior/a.behavior.jsonl", lines(0, 3));
  const fs::path b = spool("behavior/b.behavior.jsonl", lines(3, 5));
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  // The state claims 1000 bytes of a file that has 24, the exact size of b, a file that no longer
  // exists, and a key outside both streams.
  home_.write("telemetry/upload-state.json",
              R"({"events/a.behavior.jsonl":1000,"events/b.behavior.jsonl":)" +
                  std::to_string(fs::file_size(b)) + R"(,"events/gone.behavior.jsonl":5,"other/x":1})");
  Uploader u = uploader();
  EXPECT_EQ(run(u).report.sent, 3u);  // a again from 0; b unchanged
  // The offset of a file gone from a listed stream is dropped; a key of no
  // configured stream stays.
  EXPECT_EQ(state(), (UploadState{{"events/a.behavior.jsonl", fs::file_size(a)},
                                  {"events/b.behavior.jsonl", fs::file_size(b)},
                                  {"other/x", 1}}));

  log::ScopedCapture capture;
  home_.write("telemetry/upload-state.json", "{damaged");
  EXPECT_EQ(run(u).report.sent, 5u);  // everything again: at least once
  // The list covers both runs: 3 items of a from the first, then 3 and 2 after the damaged state
  // was read as having no offsets.
  EXPECT_EQ(post_sizes(), (std::vector<std::size_t>{3, 3, 2}));
}

TEST_F(UploaderTest, RejectedBatchesAreCommittedAndFailedOnesWaitForTheNextRun) {
  const fs::path f = spool("behavior/a.behavior.jsonl", lines(0, 2));
  intake_.enqueue(Reply::text(422, R"({"message":"schema"})"));
  log::ScopedCapture capture;
  Uploader u = uploader();
  RunOutcome out = run(u);
  EXPECT_FALSE(out.stop);
  // A definitive refusal counts the whole batch as rejected, and the run still goes through
  // without a stop.
  EXPECT_EQ(out.report, (RunReport{0, 2, 0}));
  EXPECT_EQ(state(), (UploadState{{"events/a.behavior.jsonl", fs::file_size(f)}}));
  bool warned = false;
  for (const auto& e : capture.events()) {
    if (e.message != "telemetry: batch rejected, skipping it") continue;
    warned = true;
    EXPECT_EQ(e.field("status"), "422");
    EXPECT_EQ(e.field("message"), "schema");
    EXPECT_EQ(e.field("items"), "2");
  }
  EXPECT_TRUE(warned);

  // Each round adds one more {"n":2} line. Because a failed post commits nothing, the offset stays
  // at 16 while the file grows to 24 and then 32 bytes, and the run after the loop sends both
  // waiting lines in one batch.
  for (const int status : {429, 503}) {
    append(f, lines(2, 3));
    intake_.enqueue(Reply::text(status, ""));
    out = run(u);
    EXPECT_EQ(out.stop, StopReason::kRetry) << status;
    EXPECT_EQ(state().at("events/a.behavior.jsonl"), lines(0, 2).size()) << status;
  }
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  out = run(u);
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.report.sent, 2u);
  EXPECT_EQ(posts().back(), (std::vector<std::string>{R"({"n":2})", R"({"n":2})"}));
  EXPECT_EQ(state().at("events/a.behavior.jsonl"), fs::file_size(f));
}

TEST_F(UploaderTest, AForbiddenStreamStopsWhileTheOtherGoesOn) {
  spool("behavior/a.behavior.jsonl", lines(0, 1));
  spool("behavior/b.behavior.jsonl", lines(1, 2));
  spool("metrics/m.metrics.jsonl", lines(2, 3));
  // The reply depends on the target path, so one stream is refused while the other is accepted
  // within the same run.
  intake_.set_handler([](const RecordedRequest& r) {
    if (r.target == "/internal/v1/events") return Reply::text(403, R"({"message":"no"})");
    return ok_reply();
  });
  Uploader u = uploader();
  const RunOutcome out = run(u);
  EXPECT_EQ(out.stop, StopReason::kForbidden);
  EXPECT_EQ(out.report.sent, 1u);
  const auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 2u);  // b is not tried after a was refused
  EXPECT_EQ(requests[1].target, "/internal/v1/telemetry");
  // No offset is recorded for the refused file, so the next run tries it from its start.
  EXPECT_EQ(state().count("events/a.behavior.jsonl"), 0u);
}

// The driver's one upload run on `home`: what it printed.
std::string driver_upload(const fs::path& home, const std::string& url) {
  // Standard error is merged into the output, so a usage message or a crash report appears in the
  // failed comparison. The quotes keep the shell from splitting the path and the address.
  const std::string command = std::string(BRELM_BINARY_DIR) +
                              "/src/telemetry/telemetry_test_driver upload '" + home.string() +
                              "' '" + url + "' tok 2>&1";
  std::string out;
  // If the command cannot be started the result is empty, which matches no expected line.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST_F(UploaderTest, OneProcessAtATimeUploadsAndEveryLineArrivesOnce) {
  const fs::path a = spool("behavior/a.behavior.jsonl", lines(0, 600));
  spool("metrics/m.metrics.jsonl", lines(600, 610));
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    released_cv.notify_all();
  };
  // Once released the flag stays set, so later posts, those of the other process included, are
  // answered without waiting.
  intake_.set_handler([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    released_cv.wait(lock, [&] { return released; });  // the first run's reply is held back
    return ok_reply();
  });
  Uploader u = uploader();
  // Runs on a thread of its own because it blocks until the held reply comes.
  auto first = std::async(std::launch::async, [&] { return run(u); });
  // Released however the test ends (before `first` is waited for), so that
  // the run and the intake's thread can end.
  struct ReleaseOnExit {
    std::function<void()> release;
    // Locals are destroyed in reverse order, so this runs before the destructor of the future,
    // which waits for its thread. Without it a failed assertion would leave that thread waiting
    // for a reply forever.
    ~ReleaseOnExit() { release(); }
  } release_on_exit{release};
  // The lock is taken before anything is posted, so a recorded request proves that the first run
  // holds it.
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return intake_.requests().size() == 1; }));
  EXPECT_EQ(driver_upload(home_.path(), intake_.url("")), "stop=Locked\n");
  release();
  EXPECT_FALSE(first.get().stop);

  // Both run again, the other process first, with more lines spooled.
  append(a, lines(610, 620));
  EXPECT_EQ(driver_upload(home_.path(), intake_.url("")), "ok sent=10\n");
  // The state is loaded anew at each run, so this uploader sees the offsets the other process
  // saved and finds nothing left.
  EXPECT_EQ(run(u).report, RunReport{});

  // A multiset keeps duplicates, so a line sent twice fails the comparison just as a lost one
  // does.
  std::multiset<std::string> received;
  for (const auto& post : posts()) received.insert(post.begin(), post.end());
  std::multiset<std::string> want;
  for (int i = 0; i < 620; ++i) want.insert("{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(received, want);
}

TEST_F(UploaderTest, RemovedMetricsFilesLoseTheirOffsetsAndOnlyWhatIsLeftIsSent) {
  const std::string run_id = "5e0d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c";
  // Small limits, so that a few dozen records are enough to fill several files and push the oldest
  // out of the folder.
  LocalJsonlMetricsSink sink(home_ / "metrics", {.file_bytes = 4096, .folder_bytes = 16384});
  base::ManualClock clock;
  std::uint64_t number = 0;
  auto append_records = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Inside a lambda a failed assertion leaves the lambda, not the test. The number runs on
      // between calls: the first call writes records 1 to 12, the second 13 to 42.
      ASSERT_TRUE(sink.append(MetricsRecord::make(run_id, ++number, {}, {}, clock)));
    }
  };
  auto metrics_keys = [&] {
    std::set<std::string> keys;
    for (const auto& [key, offset] : state()) keys.insert(key);
    return keys;
  };
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  Uploader u = uploader();

  append_records(12);  // about three files
  EXPECT_EQ(run(u).report.sent, 12u);
  const std::set<std::string> before = metrics_keys();
  ASSERT_GE(before.size(), 2u);
  // Marks where the second run's posts begin, since the intake's list holds both runs.
  const std::size_t posted = intake_.requests().size();

  append_records(30);  // continued over several files: the first ones go
  const RunOutcome out = run(u);
  EXPECT_FALSE(out.stop);
  const std::set<std::string> after = metrics_keys();
  EXPECT_FALSE(after.contains("telemetry/" + run_id + ".metrics.jsonl"));
  for (const auto& [key, offset] : state()) {
    // Dropping 10 characters removes the prefix "telemetry/" and leaves the file name.
    EXPECT_TRUE(fs::exists(home_ / "metrics" / key.substr(10))) << key;
    EXPECT_EQ(offset, fs::file_size(home_ / "metrics" / key.substr(10))) << key;
  }
  // Only records still on disk were sent, each once.
  std::set<std::string> sent;
  const auto all = posts();
  for (std::size_t i = posted; i < all.size(); ++i) {
    for (const std::string& item : all[i]) {
      auto v = json::Value::parse(item);
      ASSERT_TRUE(v);
      // The second member of the result is false when the id was already there, so a repeated
      // record fails here.
      EXPECT_TRUE(sent.insert(v->find("record_id")->as_string()).second);
    }
  }
  // Fewer than 30 are allowed, because new records may sit in files that were removed before the
  // run could read them. Record 42 is the newest and has to arrive; record 1 belongs to the first
  // run and must not come again.
  EXPECT_LE(sent.size(), 30u);
  EXPECT_FALSE(sent.contains(run_id + "/sample/1"));
  EXPECT_TRUE(sent.contains(run_id + "/sample/42"));
}

TEST_F(UploaderTest, EarlyEndsSendNothing) {
  spool("behavior/a.behavior.jsonl", lines(0, 1));
  Uploader u = uploader();
  {
    // Held until the end of the block, so the runs after it can take the lock.
    auto held = acquire_lock(home_ / "telemetry" / "upload.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(run(u).stop, StopReason::kLocked);
  }
  tokens_->token.reset();
  EXPECT_EQ(run(u).stop, StopReason::kNoToken);
  // The token is asked for before the state is loaded or saved, so a run without one leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(state_path()));
  tokens_->token = "tok";

  // A file where the state's folder should be: nothing may be sent that a
  // later run could not know was sent.
  home_.write("blocked", "");
  u.state = std::make_shared<LocalUploadState>(home_ / "blocked" / "upload-state.json");
  log::ScopedCapture capture;
  EXPECT_EQ(run(u).stop, StopReason::kState);
  EXPECT_TRUE(intake_.requests().empty());
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events().back().message, "telemetry: cannot save upload state -- not sending");
}

TEST_F(UploaderTest, ARefusedTokenIsRefreshedOnceThroughTheIssuer) {
  LoopbackServer issuer;
  std::atomic<int> refreshes{0};
  issuer.set_handler([&](const RecordedRequest&) {
    // Numbers the tokens by refresh, so the token itself tells how many refreshes came before it.
    const int n = ++refreshes;
    return Reply::text(200, R"({"access_token":"fresh-)" + std::to_string(n) +
                                R"(","refresh_token":"r2","expires_in":3600})",
                       "application/json");
  });
  auto store = auth::FileCredentialStore::open(home_ / ".credentials.yaml", rt_.blocking());
  ASSERT_TRUE(store);
  protocol::credentials::OAuthTokenSet grant;
  grant.access_token = "stale";
  grant.refresh_token = "r1";
  grant.expires_at = 4'000'000'000;  // fresh by its expiry: only the intake refuses it
  ASSERT_TRUE(async::testing::block_on(
      rt_, auth::store_oauth_token_set(**store, auth::user_grant_key(), grant)));
  auth::TokenExchangerOptions exchange;
  exchange.use_proxies = false;
  auto exchanger = auth::HttpTokenExchanger::create(rt_.executor(), exchange);
  ASSERT_TRUE(exchanger);

  spool("behavior/a.behavior.jsonl", lines(0, 1));
  intake_.set_handler([](const RecordedRequest& r) {
    return r.header("authorization") == "Bearer fresh-1" ? ok_reply() : Reply::text(401, "");
  });
  Uploader u = uploader();
  // Takes the place of the scripted source, so the 401 passes through the real credential store
  // and token exchange. No clock is given, so the default real one applies.
  u.tokens = std::make_shared<TelemetryTokenProvider>(issuer.url("/token"), "desktop", *store,
                                                      *exchanger);
  RunOutcome out = run(u);
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.report.sent, 1u);
  // One post with the stale token and one with its replacement; the refused batch is sent again
  // within the same run.
  ASSERT_EQ(intake_.requests().size(), 2u);
  EXPECT_EQ(intake_.requests()[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_NE(issuer.requests()[0].body.find("refresh_token=r1"), std::string::npos);

  // Refused again after the refresh: Unauthorized, nothing committed.
  spool("behavior/b.behavior.jsonl", lines(1, 2));
  intake_.set_handler([](const RecordedRequest&) { return Reply::text(401, ""); });
  // This run starts with the refreshed token from the store. Its 401 causes the second refresh,
  // and the 401 after that ends the run, since send() refreshes once per batch.
  out = run(u);
  EXPECT_EQ(out.stop, StopReason::kUnauthorized);
  EXPECT_EQ(refreshes.load(), 2);
  EXPECT_EQ(state().count("events/b.behavior.jsonl"), 0u);
}

TEST_F(UploaderTest, TheLoopLogsEachChangeOnceAndWaitsLongerAfterUnauthorized) {
  const fs::path f = spool("behavior/a.behavior.jsonl", lines(0, 1));
  intake_.enqueue(Reply::text(503, ""));
  intake_.enqueue(Reply::text(503, ""));
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  // Drives just the long wait after Unauthorized. The 20 ms period between runs is real time.
  auto timer = std::make_shared<async::ManualTimer>();
  log::ScopedCapture capture("telemetry_upload=debug");
  Uploader u = uploader();
  u.timer = timer;
  async::JoinHandle<void> loop =
      spawn_uploader(rt_.executor(), std::move(u), std::chrono::milliseconds(20));
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return intake_.requests().size() == 3; }));
  // The third request is seen before its run has ended. Waiting for the run's log line makes sure
  // the reply was used before the handler below starts to refuse.
  ASSERT_TRUE(LoopbackServer::wait_until([&] {
    for (const auto& e : capture.events()) {
      if (e.message == "telemetry: upload run") return true;
    }
    return false;
  }));
  intake_.set_handler([](const RecordedRequest&) { return Reply::text(401, ""); });
  // Without a new line the file would match its offset, nothing would be posted and the 401 would
  // not occur.
  append(f, lines(1, 2));
  // A sleeper means the loop is inside the long wait, so the request count taken next stays put
  // until the timer is advanced.
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return timer->sleepers() == 1; }));
  const std::size_t refused = intake_.requests().size();
  intake_.set_handler([](const RecordedRequest&) { return ok_reply(); });
  timer->advance(std::chrono::seconds(600));
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return intake_.requests().size() > refused; }));
  ASSERT_TRUE(LoopbackServer::wait_until([&] {
    std::size_t resumed = 0;
    for (const auto& e : capture.events()) resumed += e.message == "telemetry: upload resumed";
    return resumed == 2;
  }));
  loop.abort();

  std::vector<std::string> changes;
  for (const auto& e : capture.events()) {
    // Checked first because this message also begins with the prefix tested below.
    if (e.message == "telemetry: upload run") {
      changes.push_back("run sent=" + e.field("sent").value_or("?"));
    } else if (e.message.starts_with("telemetry: upload ")) {
      // The prefix "telemetry: upload " is 18 characters long, which leaves the word for the
      // change, such as "paused".
      changes.push_back(e.message.substr(18) + " " + e.field("reason").value_or("-") + " " +
                        std::string(log::level_name(e.level)));
    }
  }
  // The two runs answered with 503 give one "paused" entry, because the loop logs a stop when it
  // differs from the previous one. Runs that found nothing to send add no entry.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "paused Retry DEBUG", "resumed - DEBUG", "run sent=1",
                         "stopped Unauthorized WARN", "resumed - DEBUG", "run sent=1"}));
}

}  // namespace
}  // namespace brelm::telemetry
