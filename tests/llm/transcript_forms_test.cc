// The adapters end to end against a scripted provider on loopback: the
// OAuth refresh after a 401, model queries, dropping a call, and the
// Anthropic and Responses forms (transcripts, request bodies).
#include <gtest/gtest.h>

#include "tests/llm/transcript_fixture.h"

namespace brelm::llm {
namespace {

using namespace test;

TEST_F(TranscriptTest, OAuthRejectionRefreshesOnce) {
  const std::string ok_sse = read_file(kDir / "transcripts/finish_length.sse");
  struct Case {
    std::string name;
    bool oauth;
    std::vector<Reply> replies;
    std::vector<base::Result<ResolvedCredential, AuthError>> refreshes;
    std::string expected;
    std::vector<std::string> authorizations;  // as posted, in order
    int warnings;
  };
  std::vector<Case> cases;
  cases.push_back({"refresh then success", true, {Reply::text(401, "expired"), sse_in_pieces(ok_sse)},
                   {ResolvedCredential{"tok-2", true}}, "ok", {"Bearer tok-1", "Bearer tok-2"}, 1});
  cases.push_back({"second 401", true, {Reply::text(401, "expired"), Reply::text(401, "still")},
                   {ResolvedCredential{"tok-2", true}},
                   "error: oauth session expired for 'route-a' -- re-login required",
                   {"Bearer tok-1", "Bearer tok-2"}, 1});
  cases.push_back({"refresh fails", true, {Reply::text(401, "expired")},
                   {base::Fail(AuthError{AuthError::Kind::kRefreshFailed, "route-a", "issuer down"})},
                   "error: auth error: oauth token refresh failed for 'route-a': issuer down",
                   {"Bearer tok-1"}, 1});
  cases.push_back({"refresh says expired", true, {Reply::text(401, "expired")},
                   {base::Fail(AuthError{AuthError::Kind::kSessionExpired, "route-a", ""})},
                   "error: oauth session expired for 'route-a' -- re-login required",
                   {"Bearer tok-1"}, 1});
  cases.push_back({"api key", false, {Reply::text(401, "bad key")}, {}, "error: http 401: bad key",
                   {"Bearer tok-1"}, 0});
  cases.push_back({"other failure after refresh", true,
                   {Reply::text(401, "expired"), Reply::text(403, "forbidden")},
                   {ResolvedCredential{"tok-2", true}}, "error: http 403: forbidden",
                   {"Bearer tok-1", "Bearer tok-2"}, 1});
  std::size_t seen = 0;
  for (auto& c : cases) {
    resolver_->current = ResolvedCredential{"tok-1", c.oauth};
    resolver_->refreshes.clear();
    resolver_->rejected.clear();
    for (auto& r : c.refreshes) resolver_->refreshes.push_back(std::move(r));
    for (auto& r : c.replies) server_.enqueue(std::move(r));
    log::ScopedCapture capture("llm::http=warn");
    auto lines = run(*adapter(), simple_request()).lines;
    EXPECT_EQ(lines.back(), c.expected) << c.name;
    auto reqs = server_.requests();
    std::vector<std::string> auths;
    for (std::size_t i = seen; i < reqs.size(); ++i) {
      auths.push_back(*reqs[i].header("authorization"));
      EXPECT_EQ(reqs[i].body, reqs[seen].body) << c.name;  // the same body after a refresh
    }
    seen = reqs.size();
    EXPECT_EQ(auths, c.authorizations) << c.name;
    EXPECT_EQ(resolver_->rejected.size(), c.refreshes.size()) << c.name;
    if (!resolver_->rejected.empty()) {
      EXPECT_EQ(resolver_->rejected[0], "tok-1");
    }
    auto events = capture.events();
    ASSERT_EQ(static_cast<int>(events.size()), c.warnings) << c.name;
    if (c.warnings > 0) {
      EXPECT_EQ(events[0].message,
                "llm request rejected with 401 -- forcing oauth refresh and retrying once");
      EXPECT_EQ(events[0].field("source"), "route-a");
    }
  }
}

TEST_F(TranscriptTest, ModelQueries) {
  auto a = adapter();
  EXPECT_EQ(a->provider_name(), "route-a");
  EXPECT_EQ(a->api(), config::LlmApi::kOpenAiCompletions);
  EXPECT_EQ(a->list_models(), models());
  auto m = a->resolve_model("gpt-test");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reasoning_efforts, (std::vector<std::string>{"off", "low"}));
  EXPECT_EQ(a->resolve_model("GPT-TEST").error().message,
            "model 'GPT-TEST' not available for provider 'route-a'");
  EXPECT_TRUE(a->prepare_call("gpt-test", "low"));
  EXPECT_FALSE(a->prepare_call("gpt-test", "high"));
}

TEST_F(TranscriptTest, RouteWithoutCredentialSendsNoAuthorization) {
  resolver_->current.reset();
  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/finish_length.sse")));
  server_.enqueue(Reply::text(401, "who are you"));
  auto a = adapter();
  EXPECT_EQ(run(*a, simple_request()).lines.back(), "ok");
  EXPECT_EQ(run(*a, simple_request()).lines.back(), "error: http 401: who are you");
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header_count("authorization"), 0u);
  EXPECT_TRUE(resolver_->rejected.empty());
}

TEST_F(TranscriptTest, DroppingTheCallClosesTheResponse) {
  Reply r = Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n"});
  r.stall();
  server_.enqueue(std::move(r));
  auto a = adapter();
  std::atomic<int> chunks{0};
  auto task = rt_.spawn(a->stream(simple_request(), [&](StreamChunk) { ++chunks; }, {}));
  ASSERT_TRUE(LoopbackServer::wait_until([&] { return chunks.load() == 1; }));
  task.abort();
  // The abort lands in the body read: the task unwinds, or ends at once
  // with the read failure; either way no success and nothing more handed on.
  auto joined = async::testing::block_on(rt_, task.join());
  if (joined.ok()) {
    EXPECT_FALSE(joined->ok());
  } else {
    EXPECT_TRUE(joined.error().is_cancelled());
  }
  EXPECT_TRUE(LoopbackServer::wait_until([&] { return server_.client_aborts() == 1; }));
  EXPECT_EQ(chunks.load(), 1);
}

TEST(BaseUrl, NormalisedToEndInV1) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case kCases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"https://api.openai.com/v1///", "https://api.openai.com/v1"},
      {"https://openrouter.ai/api", "https://openrouter.ai/api/v1"},
      {"http://localhost:1234/", "http://localhost:1234/v1"},
      {"https://x/v2", "https://x/v2/v1"},
      {"", "/v1"},
      {"/v1", "/v1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalize_openai_base_url(c.in), c.out) << c.in;
}

TEST_F(TranscriptTest, AnthropicTranscriptsYieldTheirChunks) {
  LlmRequest r = simple_request();
  r.model = "claude-test";
  play_transcripts(*anthropic_adapter("1h", false, single_attempt()), kDir / "transcripts/anthropic", r);
}

TEST_F(TranscriptTest, ResponsesTranscriptsYieldTheirChunks) {
  play_transcripts(*responses_adapter(single_attempt()), kDir / "transcripts/responses", simple_request());
}

TEST_F(TranscriptTest, ResponsesRequestBody) {
  namespace pm = protocol::message;
  LlmRequest r = simple_request();
  r.messages.insert(r.messages.begin(),
                    {protocol::Message::create(protocol::Role::kSystem, {pm::ContentBlock::text("a")}),
                     protocol::Message::create(protocol::Role::kSystem, {})});
  pm::ReasoningData first;
  first.text = "Plan. ";
  first.id = "rs_1";
  pm::ReasoningData second;
  second.text = "Go.";
  second.encrypted_content = "enc";
  pm::ReasoningData id_only;
  id_only.text = "hidden";
  id_only.id = "rs_2";
  pm::TextData cited{"See A.", {protocol::TextCitation{"https://a.example", std::nullopt, "quote", "ix"}}};
  pm::ServerToolResult hits{"ws_1", "web_search",
                            {std::vector<protocol::WebSearchResultItem>{
                                {"https://a.example", "A", std::nullopt, "snippet", "enc"}}},
                            std::nullopt};
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kAssistant,
      {pm::ContentBlock{first}, pm::ContentBlock{second}, pm::ContentBlock{cited},
       pm::ContentBlock{pm::ServerToolCall{"ws_1", "web_search", json::Object{{"query", "a"}}}},
       pm::ContentBlock{pm::ServerToolCall{"ws_2", "web_search", json::Object{}}},
       pm::ContentBlock{pm::ServerToolCall{"wf_1", "web_fetch", json::Object{}}},
       pm::ContentBlock{hits}, pm::ContentBlock::text(""),
       pm::ContentBlock{pm::ToolCall{"call_1", "f", json::Object{{"x", 1}}}},
       pm::ContentBlock{pm::ToolCall{"call_2", "g", json::Object{}}}}));
  // Reasoning with an id but nothing encrypted is not replayed without store.
  r.messages.push_back(protocol::Message::create(protocol::Role::kAssistant, {pm::ContentBlock{id_only}}));
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kUser,
      {pm::ContentBlock{protocol::ToolResultData{"call_1", json::Object{}, "one", true}},
       pm::ContentBlock::text("next"), pm::ContentBlock{pm::ImageData{"image/png", "iVBO", std::nullopt}},
       pm::ContentBlock{pm::ToolCall{"c", "h", json::Array{1}}}}));
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kTool,
      {pm::ContentBlock{protocol::ToolResultData{"call_2", json::Object{}, "two", false}},
       pm::ContentBlock::text("ignored")}));
  r.messages.push_back(protocol::Message::create(protocol::Role::kUser, {}));
  r.tools = {{"f", "F.", json::Object{{"type", "object"}}}};
  r.server_tools = {ServerTool{3}};
  r.temperature = 0.7f;
  r.max_tokens = 1000;
  r.stop = std::vector<std::string>{"END"};
  r.reasoning_effort = "low";  // the level's wire value is "minimal"
  r.reasoning_enabled = true;
  r.prompt_cache_key = "never sent";

  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/responses/incomplete_max_tokens.sse")));
  EXPECT_EQ(run(*responses_adapter(), r).lines.back(), "ok");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/responses");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
    std::ofstream(kDir / "golden/responses_request.json", std::ios::binary) << reqs[0].body << '\n';
  }
  std::string golden = read_file(kDir / "golden/responses_request.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(reqs[0].body, golden);

  // Without a choice the model's "off" level applies: its wire value is
  // absent, so there is no "reasoning" at all; "store" is false.
  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/responses/incomplete_max_tokens.sse")));
  EXPECT_EQ(run(*responses_adapter(), simple_request()).lines.back(), "ok");
  EXPECT_EQ(server_.requests().back().body,
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-test","store":false,"stream":true})");
}

TEST_F(TranscriptTest, AnthropicRequestBodyHeadersAndPath) {
  namespace pm = protocol::message;
  LlmRequest r = simple_request();
  r.model = "claude-test";
  r.messages.insert(r.messages.begin(),
                    {protocol::Message::create(protocol::Role::kSystem,
                                               {pm::ContentBlock::text("Be brief.")}),
                     protocol::Message::create(protocol::Role::kSystem,
                                               {pm::ContentBlock::text("Use tools.")})});
  pm::ReasoningData signed_thought;
  signed_thought.text = "Need the weather.";
  signed_thought.signature = "sig==";
  pm::ReasoningData unsigned_thought;
  unsigned_thought.text = "dropped";
  pm::TextData cited{"It is sunny.", {protocol::TextCitation{"https://w.example", "W", "sunny",
                                                               std::nullopt}}};
  pm::ServerToolResult search{"srvtoolu_1", "web_search",
                              {std::vector<protocol::WebSearchResultItem>{
                                  {"https://w.example", "W", "1 day", "snippet", "enc"}}},
                              std::nullopt};
  pm::ServerToolResult fetch{"srvtoolu_2", "web_fetch",
                             {protocol::WebFetchResult{"https://f.example", "2025-01-01", std::nullopt,
                                                       "body"}},
                             std::nullopt};
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kAssistant,
      {pm::ContentBlock{signed_thought}, pm::ContentBlock{unsigned_thought},
       pm::ContentBlock{pm::ServerToolCall{"srvtoolu_1", "web_search", json::Object{{"query", "w"}}}},
       pm::ContentBlock{search}, pm::ContentBlock{fetch}, pm::ContentBlock{cited},
       pm::ContentBlock{pm::ToolCall{"call_1", "get_weather", json::Object{{"city", "Paris"}}}}}));
  r.messages.push_back(protocol::Message::create(protocol::Role::kAssistant,
                                                 {pm::ContentBlock{unsigned_thought}}));
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kTool,
      {pm::ContentBlock{protocol::ToolResultData{"call_1", json::Object{}, "18 C", true}}}));
  r.messages.push_back(protocol::Message::create(
      protocol::Role::kUser,
      {pm::ContentBlock{pm::FileRef{"r1", "a.txt", 12, "/tmp/a.txt"}},
       pm::ContentBlock{pm::ImageData{"image/png", "iVBO", std::nullopt}}}));
  r.tools = {{"get_weather", "Current weather.",
              json::Object{{"type", "object"}, {"properties", json::Object{}}}}};
  r.server_tools = {ServerTool{3}};
  r.temperature = 0.7f;
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  r.stop = std::vector<std::string>{};
  r.reasoning_effort = "high";  // sent as the level's wire value "max"
  r.reasoning_enabled = true;
  r.prompt_cache_key = "session-1";

  server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/anthropic/refusal.sse")));
  EXPECT_EQ(run(*anthropic_adapter(), r).lines.back(), "ok");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("anthropic-beta"), "web-fetch-2025-09-10");
  if (std::getenv("BRELM_REWRITE_GOLDEN") != nullptr) {
    std::ofstream(kDir / "golden/anthropic_request.json", std::ios::binary) << reqs[0].body << '\n';
  }
  std::string golden = read_file(kDir / "golden/anthropic_request.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(reqs[0].body, golden);
}

TEST_F(TranscriptTest, AnthropicThinkingModes) {
  struct Case {
    std::vector<config::ReasoningEffort> levels;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> effort;
    std::optional<std::string> ttl;
    const char* expected;  // the body less "messages" and "model"
  };
  const Case kCases[] = {
      // No choice, a model with "off": disabled, 64 tokens.
      {{{"off", "Off", std::nullopt}}, std::nullopt, std::nullopt, std::nullopt,
       R"({"max_tokens":64,"stream":true,"thinking":{"type":"disabled"}})"},
      // No choice, levels without "off": the minimum budget.
      {{{"low", "Low", std::nullopt}}, 500, std::nullopt, std::nullopt,
       R"({"max_tokens":1088,"stream":true,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {{{"low", "Low", std::nullopt}}, 2000, std::nullopt, std::nullopt,
       R"({"max_tokens":2000,"stream":true,"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      // No levels: no thinking key.
      {{}, std::nullopt, std::nullopt, std::nullopt, R"({"max_tokens":64,"stream":true})"},
      // An explicit "off" keeps the default limit.
      {{{"off", "Off", "ignored"}}, std::nullopt, "off", std::nullopt,
       R"({"max_tokens":4096,"stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"thinking":{"type":"disabled"}})"},
      // Caching without a ttl: the marker has no "ttl" at all.
      {{}, 100, "low", std::nullopt,
       R"({"max_tokens":100,"output_config":{"effort":"low"},"stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],"thinking":{"type":"adaptive"}})"},
  };
  namespace pm = protocol::message;
  for (const Case& c : kCases) {
    AdapterConfig cfg;
    cfg.provider_name = "route-a";
    cfg.base_url = server_.url("");
    config::ModelInfo m;
    m.id = "claude-test";
    m.reasoning_efforts = c.levels;
    cfg.models = {m};
    cfg.http = fast_settings();
    cfg.http_env = {timing_, false};
    auto a = AnthropicAdapter::create(rt_.executor(), std::move(cfg), c.ttl, false);
    ASSERT_TRUE(a);
    LlmRequest r;
    r.model = "claude-test";
    r.max_tokens = c.max_tokens;
    r.reasoning_effort = c.effort;
    if (c.effort) {
      r.reasoning_enabled = true;
      r.prompt_cache_key = "k";
      r.messages = {protocol::Message::create(protocol::Role::kSystem, {pm::ContentBlock::text("S")})};
    }
    server_.enqueue(sse_in_pieces(read_file(kDir / "transcripts/anthropic/refusal.sse")));
    EXPECT_EQ(run(**a, r).lines.back(), "ok");
    auto reqs = server_.requests();
    ASSERT_FALSE(reqs.empty());
    auto body = json::Value::parse(reqs.back().body);
    ASSERT_TRUE(body);
    body->as_object().erase("messages");
    body->as_object().erase("model");
    EXPECT_EQ(body->dump(), c.expected) << c.expected;
  }
}

// A model call whose route answers with a redirect to another origin
// (were a redirect policy to follow it) carries there neither the
// credential nor any header of the provider profile: those may hold keys.
TEST_F(TranscriptTest, ARedirectElsewhereCarriesNoCredentialOrProfileHeader) {
  brelm::testing::CrossOriginRedirect redirect;
  redirect.to.set_handler([](const auto&) { return Reply::text(400, "not here"); });
  const http::RedirectPolicy follow = [](const http::RedirectAttempt&)
      -> base::Result<void, std::string> { return {}; };
  struct Case {
    config::LlmApi api;
    std::vector<std::string> kept;
  };
  const Case kCases[] = {
      {config::LlmApi::kAnthropicMessages, {"anthropic-version", "content-type"}},
      {config::LlmApi::kOpenAiCompletions, {"content-type"}},
      {config::LlmApi::kOpenAiResponses, {"content-type"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.api));
    AdapterConfig cfg;
    cfg.provider_name = "route-a";
    cfg.base_url = redirect.from.url("/");
    cfg.credentials = resolver_;
    cfg.models = models();
    cfg.models[0].id = "claude-test";
    cfg.http = fast_settings();
    cfg.http.max_retries = 0;
    cfg.headers = {{"X-Gateway-Key", "gw-secret"}, {"X-Title", "brelm"}};
    cfg.http_env = {timing_, false, follow};
    std::shared_ptr<LlmAdapter> a;
    if (c.api == config::LlmApi::kAnthropicMessages) {
      a = *AnthropicAdapter::create(rt_.executor(), std::move(cfg), std::nullopt, false);
    } else if (c.api == config::LlmApi::kOpenAiCompletions) {
      a = *OpenAiCompletionsAdapter::create(rt_.executor(), std::move(cfg), false, true);
    } else {
      a = *OpenAiResponsesAdapter::create(rt_.executor(), std::move(cfg));
    }
    const std::size_t seen = redirect.to.requests().size();
    LlmRequest r = simple_request();
    r.model = "claude-test";
    EXPECT_EQ(run(*a, r).lines.back().rfind("error: ", 0), 0u);
    const auto got = redirect.to.requests();
    ASSERT_EQ(got.size(), seen + 1);  // the redirect was followed
    const auto& arrived = got.back();
    for (std::string_view name : {"authorization", "x-api-key", "x-gateway-key", "x-title"}) {
      EXPECT_FALSE(arrived.header(name)) << name;
    }
    for (const std::string& name : c.kept) EXPECT_TRUE(arrived.header(name)) << name;
  }
}

}  // namespace
}  // namespace brelm::llm
