// The chat-completions adapter end to end against a scripted provider on
// loopback: recorded SSE transcripts, request bodies, retries and
// time-outs. OAuth, model queries and the other wire forms:
// transcript_forms_test.cc.
#include <gtest/gtest.h>

#include <functional>

#include "tests/llm/transcript_fixture.h"

namespace brelm::llm {

namespace test {

// One chunk with every value it carries: the short description, or for
// the chunks that carry records (calls, results, citations) the record's
// JSON form, so that a lost title or cited text shows.
std::string full_line(const StreamChunk& c) {
  if (const auto* x = c.get_if<StreamChunk::Citation>()) return "citation " + serde::to_json(x->citation);
  if (const auto* x = c.get_if<StreamChunk::ServerToolResult>()) {
    return "server_tool_result " + serde::to_json(x->result);
  }
  if (const auto* x = c.get_if<StreamChunk::ServerToolCall>()) {
    return "server_tool_call " + serde::to_json(x->call);
  }
  if (const auto* x = c.get_if<StreamChunk::ToolCall>()) return "tool_call " + serde::to_json(x->call);
  // Other chunks show as describe() puts them: a text delta with content `first` becomes `text
  // "first"`, the form the expected lines below are written in.
  return c.describe();
}

// The credential is in place before a test body runs. The three adapter factories share this one
// resolver, and its key is what the request test finds in the authorization header.
TranscriptTest::TranscriptTest() : rt_({.worker_threads = 2, .blocking_threads = 1}) {
  resolver_->current = ResolvedCredential{"sk-test", false};
}

// Builds an adapter aimed at the loopback server with the fixture's credential, models and retry
// timing. With `zai` set, the model's "off" level is sent as a disabled-thinking object instead of
// being left out.
std::shared_ptr<OpenAiCompletionsAdapter> TranscriptTest::adapter(HttpSettings http, bool zai) {
  AdapterConfig cfg;
  cfg.provider_name = "route-a";
  cfg.base_url = server_.url("/");  // "/v1" is appended
  cfg.credentials = resolver_;
  cfg.models = models();
  cfg.http = http;
  cfg.headers = {{"X-Title", "brelm"}};
  // The adapter gets the timing_ of this moment, so a test that wants a fresh one must replace
  // timing_ before it calls this factory.
  cfg.http_env = {timing_, false};
  auto a = OpenAiCompletionsAdapter::create(rt_.executor(), std::move(cfg), zai, true);
  EXPECT_TRUE(a);
  return *a;
}

// Both time limits are ten seconds, so a test about silence sets its own shorter one. Two retries
// mean at most three attempts in normal mode, and a test that expects them all to fail must queue
// three replies.
HttpSettings TranscriptTest::fast_settings() {
  return HttpSettings{.timeout = Millis(10000),
                      .stream_idle_timeout = Millis(10000),
                      .max_retries = 2,
                      .retry_mode = RetryMode::kNormal};
}

ModelList TranscriptTest::models() {
  config::ModelInfo m;
  m.id = "gpt-test";
  m.name = "GPT Test";
  // "off" has no wire value, so outside zai thinking the request carries no reasoning_effort;
  // "low" goes out as "minimal". The request tests depend on both forms.
  m.reasoning_efforts = {{"off", "Off", std::nullopt}, {"low", "Low", "minimal"}};
  return {m};
}

// The smallest valid call: route and model match the names adapter() and models() configure, and
// no reasoning level is chosen, so the model's "off" level applies.
LlmRequest TranscriptTest::simple_request() {
  LlmRequest r;
  r.route = "route-a";
  r.model = "gpt-test";
  r.messages = {protocol::Message::create(protocol::Role::kUser,
                                          {protocol::message::ContentBlock::text("hi")})};
  return r;
}

// Runs one call to its end and records it as text. Chunks are appended in the order they arrive,
// then one closing line, "ok" or "error: ...". So lines is never empty, back() is the outcome, and
// a single line means that no chunk was delivered.
Outcome TranscriptTest::run(const LlmAdapter& a, LlmRequest request) {
  Outcome out;
  RetryObserver observer = [&out](const LlmRetrySignal& s) { out.signals.push_back(s); };
  // Both callbacks write to the local `out` by reference. That holds because block_on returns only
  // once the call has finished.
  auto result = async::testing::block_on(rt_, a.stream(
      std::move(request), [&out](StreamChunk c) { out.lines.push_back(full_line(c)); },
      observer));
  out.lines.push_back(result ? "ok" : "error: " + result.error().message);
  return out;
}

// For transcripts that end in an error: with retries left, a stream that breaks off would be asked
// again and would need a second queued reply, where play_transcripts queues one per transcript.
HttpSettings TranscriptTest::single_attempt() {
  HttpSettings s = fast_settings();
  s.max_retries = 0;
  return s;
}

// Unlike adapter(), the base URL given here already contains the version segment, and no extra
// headers are configured.
std::shared_ptr<OpenAiResponsesAdapter> TranscriptTest::responses_adapter(HttpSettings http) {
  AdapterConfig cfg;
  cfg.provider_name = "route-a";
  cfg.base_url = server_.url("/v1/");
  cfg.credentials = resolver_;
  cfg.models = models();
  cfg.http = http;
  cfg.http_env = {timing_, false};
  auto a = OpenAiResponsesAdapter::create(rt_.executor(), std::move(cfg));
  EXPECT_TRUE(a);
  return *a;
}

// Plays each .sse file of `dir` through the adapter and compares the recorded lines with the
// .expected file of the same stem. A new transcript needs both files and no change here.
void TranscriptTest::play_transcripts(const LlmAdapter& a, const fs::path& dir,
                                      const LlmRequest& r) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".sse") names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no defined order; sorting makes runs and their failures come in the
  // same order each time.
  std::sort(names.begin(), names.end());
  // Guards against a wrong or emptied folder, where the loop would check nothing and pass. A fatal
  // assertion leaves this function only; the calling test goes on.
  ASSERT_GE(names.size(), 8u);
  for (const std::string& name : names) {
    server_.enqueue(sse_in_pieces(read_file(dir / (name + ".sse"))));
    std::vector<std::string> lines = run(a, r).lines;
    // Setting the variable to any value, even an empty one, rewrites the expected files from the
    // current output. The comparison below then reads back what was just written, so such a run
    // proves nothing until the changed files are read. The stream closes with this block, before
    // that read.
    if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
      std::ofstream out(dir / (name + ".expected"), std::ios::binary);
      for (const auto& line : lines) out << line << '\n';
    }
    EXPECT_EQ(lines, lines_of(read_file(dir / (name + ".expected")))) << name;
  }
}

// Has its own model instead of models(): "high" is mapped to the wire value "max", while "low" has
// none. The ttl and the unsigned flag go to the adapter unchanged.
std::shared_ptr<AnthropicAdapter> TranscriptTest::anthropic_adapter(
    std::optional<std::string> ttl, bool allow_unsigned, HttpSettings http) {
  AdapterConfig cfg;
  cfg.provider_name = "route-a";
  cfg.base_url = server_.url("/");  // the trailing "/" is dropped
  cfg.credentials = resolver_;
  config::ModelInfo m;
  m.id = "claude-test";
  m.name = "Claude Test";
  m.reasoning_efforts = {{"low", "Low", std::nullopt}, {"high", "High", "max"}};
  cfg.models = {m};
  cfg.http = http;
  cfg.headers = {{"anthropic-beta", "web-fetch-2025-09-10"}};
  cfg.http_env = {timing_, false};
  auto a = AnthropicAdapter::create(rt_.executor(), std::move(cfg), std::move(ttl), allow_unsigned);
  EXPECT_TRUE(a);
  return *a;
}

std::vector<std::string> TranscriptTest::run_lines(LlmRequest request) {
  // The temporary shared_ptr lives to the end of the full expression, so the adapter outlives the
  // blocking run.
  return run(*adapter(), std::move(request)).lines;
}

}  // namespace test

namespace {

using namespace test;

TEST_F(TranscriptTest, RecordedTranscriptsYieldTheirChunks) {
  play_transcripts(*adapter(single_attempt()), kDir / "transcripts", simple_request());
}

// Builds a conversation with each message role, a tool definition and the sampling options, so
// that one golden body covers how they are all written.
TEST_F(TranscriptTest, RequestIsPostedWithHeadersAndTheExpectedBody) {
  namespace pm = protocol::message;
  LlmRequest r = simple_request();
  r.messages.insert(r.messages.begin(),
                    protocol::Message::create(protocol::Role::kSystem,
                                              {pm::ContentBlock::text("Be brief.")}));
  pm::ReasoningData thought;
  thought.text = "Need the weather.";
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kAssistant,
      {pm::ContentBlock{thought},
       pm::ContentBlock{pm::ToolCall{"call_1", "get_weather", json::Object{{"city", "Paris"}}}}}));
  // The result answers the assistant's call through the shared id "call_1"; the two must stay
  // equal for the conversation to make sense.
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kTool,
      {pm::ContentBlock{protocol::ToolResultData{"call_1", json::Object{}, "18 C, sunny", false}}}));
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kUser,
      {pm::ContentBlock::text("And this?"),
       pm::ContentBlock{pm::ImageData{"image/jpeg", "/9j/AA==", "cam.jpg"}}}));
  r.tools = {{"get_weather", "Current weather for a city.",
              json::Object{{"type", "object"},
                           {"properties", json::Object{{"city", json::Object{{"type", "string"}}}}},
                           {"required", json::Array{"city"}}}}};
  r.temperature = 0.7f;
  r.top_p = 0.95f;
  r.max_tokens = 2048;
  r.stop = std::vector<std::string>{"\n\nUser:"};
  r.reasoning_effort = "low";  // mapped to the model's wire value "minimal"
  r.prompt_cache_key = "session-42";
  r.reasoning_enabled = true;
  const LlmRequest before = r;

  // This transcript serves here and in later tests as a plain answer that ends in "ok"; its
  // content is not what they check.
  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
  auto a = adapter();
  EXPECT_EQ(run(*a, r).lines.back(), "ok");
  EXPECT_EQ(r, before);  // the caller's request is left alone

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Looking a header up by name need not show that it was sent twice, so the count is checked as
  // well.
  EXPECT_EQ(reqs[0].header_count("content-type"), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "y-lorn/0.9.9");
  EXPECT_EQ(reqs[0].header("x-title"), "brelm");
  // The golden file may end in newlines that the body does not have. Apart from those the
  // comparison is byte for byte, so key order and number formatting count too.
  std::string golden = read_file(kDir / "golden/chat_completions_request.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(reqs[0].body, golden);
}

TEST_F(TranscriptTest, DefaultOffLevelAndZaiThinking) {
  // No reasoning choice: the model's "off" level applies; under zai
  // thinking that is the disabled-thinking object.
  for (int i = 0; i < 2; ++i) server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
  EXPECT_EQ(run(*adapter(fast_settings(), false), simple_request()).lines.back(), "ok");
  EXPECT_EQ(run(*adapter(fast_settings(), true), simple_request()).lines.back(), "ok");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Requests are kept in the order they came: the first was made without zai thinking, the second
  // with it.
  EXPECT_EQ(reqs[0].body.find("reasoning_effort"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].body.find("thinking"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[1].body.find(R"("thinking":{"type":"disabled"})"), std::string::npos)
      << reqs[1].body;
}

TEST_F(TranscriptTest, ServerErrorsAreRetriedUnderOneRetryId) {
  server_.enqueue(Reply::text(503, "busy"));
  server_.enqueue(Reply::text(503, "still busy").header("Retry-After", "3"));
  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
  log::ScopedCapture capture("llm::http=warn");
  Outcome out = run(*adapter(), simple_request());
  EXPECT_EQ(out.lines.back(), "ok");
  // Each retry gives two signals, a notice before the wait and a start after it, so two retries
  // make four.
  ASSERT_EQ(out.signals.size(), 4u);
  auto n1 = std::get<RetryNotice>(out.signals[0]);
  auto s1 = std::get<RetryStarted>(out.signals[1]);
  auto n2 = std::get<RetryNotice>(out.signals[2]);
  auto s2 = std::get<RetryStarted>(out.signals[3]);
  EXPECT_EQ(n1.retry_id.size(), 36u);
  for (const std::string& id : {s1.retry_id, n2.retry_id, s2.retry_id}) EXPECT_EQ(id, n1.retry_id);
  // After the id and the failure come the retry limit 2, this retry's number 1 and the wait of 800
  // ms. Without a Retry-After header the second wait would be 1600 ms, as the next test shows;
  // here the header's 3 s replace it.
  EXPECT_EQ(n1, (RetryNotice{n1.retry_id, "http 503", 2, 1, 800, RetryMode::kNormal}));
  // The time the server named is the least wait, whatever the jitter.
  EXPECT_EQ(n2, (RetryNotice{n1.retry_id, "http 503", 2, 2, 3000, RetryMode::kNormal}));
  EXPECT_EQ(s2.retry, 2u);
  EXPECT_EQ(timing_->slept(), (std::vector<std::int64_t>{800, 3000}));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);  // every attempt sends the body again
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "retrying after error");
  EXPECT_EQ(events[1].field("status"), "503");
  // The log counts attempts from 0 while the notice counts retries from 1, so the second retry is
  // attempt "1" here and retry 2 above.
  EXPECT_EQ(events[1].field("attempt"), "1");
  EXPECT_EQ(events[1].field("wait_secs"), "3");
}

TEST_F(TranscriptTest, FinalFailuresAreClassified) {
  struct Case {
    std::vector<Reply> replies;
    std::uint32_t max_retries;
    std::string expected;
    std::vector<std::int64_t> slept;
  };
  std::vector<Case> cases;
  // Three failures use up the first attempt and both retries. The body reported is the last
  // reply's, "c", and the waits double from 800 to 1600 ms.
  cases.push_back({{Reply::text(503, "a"), Reply::text(503, "b"), Reply::text(503, "c")},
                   2, "error: http 503: c", {800, 1600}});
  cases.push_back({{Reply::text(503, "down")}, 0, "error: http 503: down", {}});
  // Numeric and HTTP-date Retry-After values (the clock stands at
  // 2023-11-14 22:13:20 UTC); the last one is reported, not waited for.
  cases.push_back({{Reply::text(429, "slow").header("Retry-After", "30")}, 0,
                   "error: rate limited, retry after 30s", {}});
  // The first date lies 10 s after the clock, which is the wait of 10000 ms. The second gives 40 -
  // 20 = 20 s and not 10, because the test clock does not advance with the recorded wait.
  cases.push_back({{Reply::text(429, "").header("Retry-After", "Tue, 14 Nov 2023 22:13:30 GMT"),
                    Reply::text(429, "").header("retry-after", "Tue, 14 Nov 2023 22:13:40 GMT")},
                   1, "error: rate limited, retry after 20s", {10000}});
  // Two retries are allowed, yet no wait is recorded: a 401 is final at once, and so are the 404,
  // 400 and 413 below.
  cases.push_back({{Reply::text(401, "bad key")}, 2, "error: http 401: bad key", {}});
  cases.push_back({{Reply::text(404, "no route")}, 2, "error: http 404: no route", {}});
  // The two numbers are read out of the provider's message, requested size first. The 413 case
  // below has none in its text, so its error stands without them.
  cases.push_back(
      {{Reply::text(400, R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, you requested 130000 tokens.","type":"invalid_request_error"}})",
                    "application/json")},
       2, "error: context window exceeded: 130000 > 128000", {}});
  cases.push_back({{Reply::text(413, "Request too large for model: token limit")}, 2,
                   "error: context window exceeded", {}});
  for (auto& c : cases) {
    // A fresh timing for each case, so that slept() holds this case's waits alone. It must be in
    // place before adapter(s) picks it up.
    auto timing = std::make_shared<InstantRetryTiming>();
    timing_ = timing;
    HttpSettings s = fast_settings();
    s.max_retries = c.max_retries;
    for (auto& r : c.replies) server_.enqueue(std::move(r));
    auto a = adapter(s);
    EXPECT_EQ(run(*a, simple_request()).lines, std::vector<std::string>{c.expected});
    EXPECT_EQ(timing->slept(), c.slept) << c.expected;
  }
}

TEST_F(TranscriptTest, AlwaysModeOmitsMaxRetriesAndNeverHotLoops) {
  server_.enqueue(Reply::text(429, "").header("Retry-After", "0"));
  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
  HttpSettings s = fast_settings();
  // In always mode this limit is ignored: the 429 is retried in spite of the 0, and the notice
  // carries no maximum.
  s.max_retries = 0;
  s.retry_mode = RetryMode::kAlways;
  Outcome out = run(*adapter(s), simple_request());
  EXPECT_EQ(out.lines.back(), "ok");
  ASSERT_EQ(out.signals.size(), 2u);
  auto notice = std::get<RetryNotice>(out.signals[0]);
  EXPECT_EQ(notice.max_retries, std::nullopt);
  EXPECT_EQ(notice.mode, RetryMode::kAlways);
  EXPECT_EQ(notice.failure, "http 429");
  // Retry-After was 0, but the ordinary first backoff still applies as the lower bound, which
  // keeps the loop from spinning.
  EXPECT_EQ(notice.delay_ms, 800u);
}

TEST_F(TranscriptTest, StalledErrorBodiesEndEachAttemptAtTheIdleTimeout) {
  // Headers, a few bytes, then silence: without a bound on the body read
  // the call would hang for good (in `always` mode retrying never ends).
  auto stalled = [] {
    Reply r;
    r.status = 500;
    r.framing = Reply::Framing::kChunked;
    r.chunk("partial");
    r.stall();
    return r;
  };
  struct Case {
    RetryMode mode;
    int stalls;
    bool then_success;
    std::string expected;
  };
  // Normal mode ends after three stalls, the first attempt and two retries, and reports the bytes
  // that came before the silence. Always mode goes through four, past max_retries, and ends with
  // the success.
  const Case kCases[] = {
      {RetryMode::kNormal, 3, false, "error: http 500: partial"},
      {RetryMode::kAlways, 4, true, "ok"},
  };
  for (const Case& c : kCases) {
    for (int i = 0; i < c.stalls; ++i) server_.enqueue(stalled());
    if (c.then_success) {
      server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
    }
    HttpSettings s = fast_settings();
    s.stream_idle_timeout = Millis(200);
    s.max_retries = 2;
    s.retry_mode = c.mode;
    Outcome out = run(*adapter(s), simple_request());
    EXPECT_EQ(out.lines.back(), c.expected);
    // Two signals per retry. The last normal stall is not retried, giving 2 * (3 - 1) = 4; each
    // always-mode stall is, giving 2 * 4 = 8.
    EXPECT_EQ(out.signals.size(), 2u * (c.stalls - (c.then_success ? 0 : 1)));
  }
}

TEST_F(TranscriptTest, LargeErrorBodiesAreCutAndTheConnectionDropped) {
  HttpSettings s = fast_settings();
  s.max_retries = 0;
  // 100 MiB: the client reads about 1 MiB, then hangs up.
  Reply huge = Reply::text(500, "");
  huge.generate(100ull << 20);
  server_.enqueue(std::move(huge));
  std::string first_bytes;
  // The error message shows the first 500 bytes of the body, then "...". pattern(i) is the byte
  // the server generates at position i.
  for (std::uint64_t i = 0; i < 500; ++i) first_bytes.push_back(Reply::pattern(i));
  EXPECT_EQ(run(*adapter(s), simple_request()).lines,
            std::vector<std::string>{"error: http 500: " + first_bytes + "..."});
  // The server notices the hang-up on its own time, possibly after the call has returned, so the
  // test waits for the count.
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return server_.client_aborts() == 1; }));
  EXPECT_LT(server_.body_bytes_sent(), 32ull << 20);  // the drained MiB plus socket buffers

  // The first 64 KiB are kept for classification, not more.
  const std::string overflow = "prompt is too long: 5 tokens > 4 maximum";
  struct Case {
    std::size_t padding;
    bool recognised;
  };
  // The message is 40 bytes long. In the first case it ends exactly at the kept limit and is
  // recognised; in the second the padding fills the limit and the message starts just past it.
  for (Case c : {Case{kErrorBodyKept - overflow.size(), true}, Case{kErrorBodyKept, false}}) {
    server_.enqueue(Reply::text(400, std::string(c.padding, ' ') + overflow));
    auto lines = run(*adapter(s), simple_request()).lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0] == "error: context window exceeded: 5 > 4", c.recognised) << lines[0];
  }
}

TEST_F(TranscriptTest, SilenceBeforeHeadersIsRetriedThenTimesOut) {
  Reply silent;
  silent.stall_before_head = true;
  // One silent reply for the first attempt and one for the single retry.
  server_.enqueue(silent);
  server_.enqueue(silent);
  HttpSettings s = fast_settings();
  s.timeout = Millis(1000);
  s.max_retries = 1;
  log::ScopedCapture capture("llm::http=warn");
  Outcome out = run(*adapter(s), simple_request());
  EXPECT_EQ(out.lines, std::vector<std::string>{"error: request timed out after 1s"});
  ASSERT_EQ(out.signals.size(), 2u);
  EXPECT_EQ(std::get<RetryNotice>(out.signals[0]).failure, "timeout before response headers");
  EXPECT_EQ(timing_->slept(), std::vector<std::int64_t>{800});
  auto events = capture.events();
  // Only the timeout that leads to a retry is logged as a warning; the final one reaches the
  // caller as the error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "timeout before response headers, retrying");
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(TranscriptTest, SilenceInTheMiddleOfTheBodyHitsTheIdleTimeout) {
  Reply r = Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n"});
  r.stall();
  server_.enqueue(std::move(r));
  HttpSettings s = fast_settings();
  s.stream_idle_timeout = Millis(900);  // reported in whole seconds, at least 1
  // With a retry left, the stream would be asked again instead of ending in this error.
  s.max_retries = 0;
  EXPECT_EQ(run(*adapter(s), simple_request()).lines,
            (std::vector<std::string>{R"(text "first")", "error: request timed out after 1s"}));
}

// An answer whose stream breaks off after its first delta (silence past
// the idle bound, an end without the terminal event)
// is asked again from its start on the call's retries: the notice says
// that what came is void, the retry id and count are the POST's own.
TEST_F(TranscriptTest, AStreamThatBreaksOffIsAskedAgainFromItsStart) {
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"fir\"}}]}\n\n";
  struct Case {
    std::string name;
    std::function<void(Reply&)> cut;
    std::string failure;
  };
  const Case cases[] = {
      {"silence", [](Reply& r) { r.stall(); }, "request timed out after 1s"},
      {"no terminal event", [](Reply&) {}, "stream error: stream ended without a terminal finish event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply cut = Reply::sse({first});
    c.cut(cut);
    // The 503 takes retry 1, so the broken stream gets retry 2, the last one allowed. A separate
    // count for streams would show as 1 below.
    server_.enqueue(Reply::text(503, "busy"));  // the retries are one count
    server_.enqueue(std::move(cut));
    server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
    HttpSettings s = fast_settings();
    s.stream_idle_timeout = Millis(900);
    Outcome out = run(*adapter(s), simple_request());
    // The text of the broken stream stays in the record, since it had already been delivered. It
    // is the restart notice that tells a consumer to discard it.
    EXPECT_EQ(out.lines.front(), R"(text "fir")");
    EXPECT_EQ(out.lines.back(), "ok");
    ASSERT_EQ(out.signals.size(), 4u);
    const auto first_notice = std::get<RetryNotice>(out.signals[0]);
    const auto restart = std::get<RetryNotice>(out.signals[2]);
    EXPECT_FALSE(first_notice.restarts_stream);
    EXPECT_TRUE(restart.restarts_stream);
    EXPECT_EQ(restart.retry_id, first_notice.retry_id);
    EXPECT_EQ(restart.retry, 2u);
    EXPECT_EQ(restart.failure, c.failure);
    // With no retry left, the break ends the call.
    Reply again = Reply::sse({first});
    c.cut(again);
    server_.enqueue(std::move(again));
    s.max_retries = 0;
    Outcome last = run(*adapter(s), simple_request());
    EXPECT_EQ(last.lines.back(), "error: " + c.failure);
    EXPECT_TRUE(last.signals.empty());
  }
}

TEST_F(TranscriptTest, LineOverTheSizeLimitFailsTheStream) {
  Reply r = Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: "});
  // The generated bytes continue the open "data: " line without a newline until it passes the
  // limit. The text before it has already been delivered, and the error ends the call although
  // adapter() allows retries.
  r.generate(kSseLimit + 10);
  server_.enqueue(std::move(r));
  EXPECT_EQ(run_lines(), (std::vector<std::string>{
                             R"(text "a")",
                             "error: stream error: sse line exceeded 4194304 bytes without a newline"}));
}

// A refused connection is retried as a 5xx is, and ends the call once the
// retries are spent.
TEST_F(TranscriptTest, ARefusedConnectionIsRetried) {
  // Stopped before the adapter is built, so url() must still name the old port, where nobody
  // listens any more.
  server_.stop();
  Outcome out = run(*adapter(), simple_request());
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(out.lines[0].starts_with("error: provider error: http request failed: "))
      << out.lines[0];
  ASSERT_EQ(out.signals.size(), 4u);  // two retries, each noticed and started
  // The missing first letter lets the check match both "Connect" and "connect".
  EXPECT_NE(std::get<RetryNotice>(out.signals[0]).failure.find("onnect"), std::string::npos)
      << std::get<RetryNotice>(out.signals[0]).failure;
  EXPECT_EQ(timing_->slept(), (std::vector<std::int64_t>{800, 1600}));
}

}  // namespace
}  // namespace brelm::llm
