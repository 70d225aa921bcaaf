// Header lists, model-selection and effort rules, and the tool-call
// accumulator.
#include <gtest/gtest.h>

#include "llm/credential.h"
#include "llm/effort.h"
#include "llm/headers.h"
#include "llm/stream.h"
#include "log/capture.h"

namespace brelm::llm {
namespace {

// Names and values are written as stored and in list order, so a match against the text also pins
// the order and the letter case of the headers.
std::string render(const HeaderList& list) {
  std::string out;
  for (const auto& h : list) out += h.name + "=" + h.value + ";";
  return out;
}

// Profile headers come after the credential and protocol headers, and names compare without regard
// to case. A refused one is dropped with one warning, even x-api-key for "openai", which sends its
// key as a bearer token. An accepted repeat replaces the value in place: X-A=1 followed by x-a=2
// leaves the single entry X-A=2. Content-Type may be replaced in the same way, without a warning.
TEST(Headers, AuthAndProtocolHeadersCannotBeOverridden) {
  // The flag tells a plain key from a bearer token. It matters for "anthropic" alone: false gives
  // x-api-key, true gives Authorization. The "openai" rows send Bearer for both.
  const ResolvedCredential key{"sk", false};
  const ResolvedCredential token{"tok", true};
  struct Case {
    std::string api;  // "openai" or "anthropic"
    std::optional<ResolvedCredential> credential;
    HeaderList profile;
    std::string expected;
    int warnings;
  };
  const Case cases[] = {
      {"openai", key, {{"X-Title", "demo"}}, "Authorization=Bearer sk;X-Title=demo;", 0},
      {"openai", token, {}, "Authorization=Bearer tok;", 0},
      {"openai", std::nullopt, {{"X-A", "1"}}, "X-A=1;", 0},
      {"openai", key, {{"AUTHORIZATION", "x"}, {"x-api-key", "y"}}, "Authorization=Bearer sk;", 2},
      {"openai", key, {{"X-A", "1"}, {"x-a", "2"}}, "Authorization=Bearer sk;X-A=2;", 0},
      {"anthropic", key, {}, "x-api-key=sk;anthropic-version=2023-06-01;content-type=application/json;", 0},
      {"anthropic", token, {}, "Authorization=Bearer tok;anthropic-version=2023-06-01;content-type=application/json;", 0},
      {"anthropic", key, {{"Anthropic-Version", "2099"}, {"anthropic-beta", "b"}},
       "x-api-key=sk;anthropic-version=2023-06-01;content-type=application/json;anthropic-beta=b;", 1},
      {"anthropic", key, {{"Content-Type", "application/json; charset=utf-8"}},
       "x-api-key=sk;anthropic-version=2023-06-01;content-type=application/json; charset=utf-8;", 0},
  };
  for (const Case& c : cases) {
    // Created anew for each row, so the count below holds just the events of that row.
    log::ScopedCapture capture;
    HeaderList got = c.api == "openai" ? openai_headers(c.credential, c.profile)
                                       : anthropic_headers(c.credential, kAnthropicVersion, c.profile);
    EXPECT_EQ(render(got), c.expected);
    auto events = capture.events();
    // Fatal on a mismatch, because events[0] is read below and must exist when warnings are
    // expected.
    ASSERT_EQ(static_cast<int>(events.size()), c.warnings) << c.expected;
    for (const auto& e : events) {
      EXPECT_EQ(e.target, "llm::adapter");
      EXPECT_EQ(e.message,
                "ignoring provider-profile header that would override auth/protocol headers");
    }
    if (c.warnings > 0) {
      // This relies on the rows: where a warning is expected, the first profile header must be a
      // refused one.
      EXPECT_EQ(events[0].field("header"), c.profile[0].name);
    }
  }
}

config::ModelInfo model(std::string id, std::vector<config::ReasoningEffort> levels) {
  config::ModelInfo m;
  m.id = std::move(id);
  m.reasoning_efforts = std::move(levels);
  return m;
}

// One model without effort levels, one whose "off" has no wire value, and one whose "off" is sent
// as "none". The third member of a level is its wire value; "low" maps to "minimal" so that a
// level's name and its wire value can be told apart.
const ModelList kModels = {
    model("plain", {}),
    model("thinker", {{"off", "", std::nullopt}, {"low", "", "minimal"}, {"high", "", "high"}}),
    model("wired-off", {{"off", "", "none"}, {"high", "", "high"}}),
};

// The model is looked up first, by exact id, so "Thinker" does not find "thinker". A model with no
// levels and a model that lacks the requested level fail with different texts.
TEST(Effort, ModelSelectionCheck) {
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"plain", std::nullopt, ""},
      {"thinker", "low", ""},
      {"Thinker", std::nullopt, "model 'Thinker' not available for provider 'p'"},
      {"plain", "high",
       "invalid request: model 'plain' on provider 'p' does not support reasoning effort (requested 'high')"},
      {"thinker", "medium",
       "invalid request: reasoning effort 'medium' not supported for model 'thinker' on provider 'p'"},
  };
  for (const Case& c : cases) {
    auto r = check_model_selection("p", c.model, c.effort, kModels);
    // The error is read only when the check failed; an accepted selection compares as the empty
    // string.
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.model;
  }
  // With an empty model list even an id without an effort is unavailable.
  EXPECT_EQ(check_model_selection("p", "plain", std::nullopt, {}).error().kind,
            LlmError::Kind::kModelUnavailable);
}

// A level without a wire value gives nullopt, meaning there is nothing to send, which differs from
// an empty string. For a model that is not in the list the effort passes through unchanged, ""
// included.
TEST(Effort, WireValuesAndDefaultOff) {
  EXPECT_EQ(wire_effort(kModels, "thinker", "low"), "minimal");
  EXPECT_EQ(wire_effort(kModels, "thinker", "off"), std::nullopt);
  EXPECT_EQ(wire_effort(kModels, "wired-off", "off"), "none");
  EXPECT_EQ(wire_effort(kModels, "missing", "medium"), "medium");
  EXPECT_EQ(wire_effort(kModels, "missing", ""), "");

  struct Case {
    std::string model;
    bool zai;
    std::optional<bool> enabled;
    std::optional<std::string> effort_before;
    std::optional<std::string> effort_after;
  };
  // The default applies only when the request has neither an enabled flag nor an effort and the
  // model lists "off". With zai set the level name "off" itself is stored; otherwise its wire
  // value is, so "wired-off" gets "none" and "thinker" gets nothing.
  const Case cases[] = {
      {"wired-off", false, std::nullopt, std::nullopt, "none"},
      {"wired-off", true, std::nullopt, std::nullopt, "off"},
      {"thinker", true, std::nullopt, std::nullopt, "off"},
      {"thinker", false, std::nullopt, std::nullopt, std::nullopt},  // "off" has no wire value
      {"plain", false, std::nullopt, std::nullopt, std::nullopt},
      {"wired-off", false, true, std::nullopt, std::nullopt},  // a choice was made
      {"wired-off", false, std::nullopt, "high", "high"},
  };
  for (const Case& c : cases) {
    // A fresh request for each row, since the call below changes it in place.
    LlmRequest r;
    r.model = c.model;
    r.reasoning_enabled = c.enabled;
    r.reasoning_effort = c.effort_before;
    apply_default_off_effort(kModels, r, c.zai);
    EXPECT_EQ(r.reasoning_effort, c.effort_after) << c.model << " zai=" << c.zai;
  }
}

// A null pointer and an object without "ttl" give the same marker. The comparison is on dumped
// text, so the order of the members counts too.
TEST(Effort, CacheControlMarker) {
  EXPECT_EQ(cache_control_marker(nullptr).dump(), R"({"type":"ephemeral"})");
  json::Value hour = json::Object{{"ttl", "1h"}};
  EXPECT_EQ(cache_control_marker(&hour).dump(), R"({"ttl":"1h","type":"ephemeral"})");
  json::Value none = json::Object{};
  EXPECT_EQ(cache_control_marker(&none).dump(), R"({"type":"ephemeral"})");  // never "ttl": null
}

// Drains the accumulator, so a second call without new deltas returns "". A call reads
// id:name:arguments; and one whose arguments did not parse has !text!error before the semicolon.
std::string finished(ToolAccumulator& acc) {
  std::string out;
  for (const auto& f : acc.finish()) {
    const auto& c = f.call;
    out += c.id + ":" + c.name + ":" + c.arguments.dump();
    if (f.invalid_arguments) out += "!" + f.invalid_arguments->text + "!" + f.invalid_arguments->error;
    out += ";";
  }
  return out;
}

// Fragments are joined first and parsed only when the call is finished, so a split inside a
// string, as in "Pa" and "ris", does no harm. No text at all counts as {}, and values other than
// objects are kept as they are.
TEST(ToolAccumulator, AssemblesArgumentsPerIndex) {
  struct Case {
    std::vector<std::string> fragments;
    std::string arguments;
    bool warned;
  };
  // The columns in the complaints count from 1 over the joined text: {"a":1} takes columns 1 to 7,
  // the space is 8 and the stray x is 9. The text {"a": ends after column 5.
  const Case cases[] = {
      {{R"({"city":"Pa)", R"(ris"})"}, R"({"city":"Paris"})", false},
      {{"", ""}, "{}", false},
      {{"[1,", "2]"}, "[1,2]", false},
      {{R"("just text")"}, R"("just text")", false},
      {{"null", " \n\t"}, "null", false},
      // Not JSON: {} with the text as sent and the parser's complaint.
      {{R"({"a":1})", " x"}, R"({}!{"a":1} x!trailing characters at line 1 column 9)", true},
      {{R"({"a":)"}, R"({}!{"a":!EOF while parsing a value at line 1 column 5)", true},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    ToolAccumulator acc;
    // The first delta names the call; the later ones carry text alone and are tied to it by index
    // 0.
    acc.add_delta(0, "call_1", "f", "");
    for (const auto& f : c.fragments) acc.add_delta(0, std::nullopt, std::nullopt, f);
    EXPECT_EQ(finished(acc), "call_1:f:" + c.arguments + ";");
    auto events = capture.events();
    EXPECT_EQ(!events.empty(), c.warned) << c.arguments;
    if (c.warned) {
      EXPECT_EQ(events[0].field("id"), "call_1");
      EXPECT_EQ(events[0].level, log::Level::warn);
    }
  }
}

// Calls finish in order of index, not of arrival: 2, 0, 1 come out as 0, 1, 2. An absent id or
// name leaves the earlier one in place.
TEST(ToolAccumulator, OrderAndIdentity) {
  ToolAccumulator acc;
  acc.add_delta(2, "c2", "f2", "{}");
  acc.add_delta(0, "c0", "f0", "{}");
  acc.add_delta(1, "c1", "f1", "{}");
  acc.add_delta(0, std::nullopt, std::nullopt, "");  // keeps the id
  acc.add_delta(1, "c1b", std::nullopt, "");         // a later id replaces it
  acc.add_delta(2, "", std::nullopt, "");            // also an empty one
  // An index that never received a delta yields nothing and leaves the three pending calls alone.
  EXPECT_EQ(acc.finish_one(7), std::nullopt);
  EXPECT_TRUE(acc.has_pending());
  EXPECT_EQ(finished(acc), "c0:f0:{};c1b:f1:{};:f2:{};");
  EXPECT_FALSE(acc.has_pending());
  EXPECT_EQ(finished(acc), "");

  acc.add_delta(4, "a", "g", "[]");
  acc.add_delta(3, "b", "h", "");
  // Takes out index 4 only; index 3 stays pending and is what the last line finds.
  auto one = acc.finish_one(4);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->call.arguments.dump(), "[]");
  EXPECT_EQ(finished(acc), "b:h:{};");
}

// Long inputs warn with at most 200 bytes of the text.
TEST(ToolAccumulator, WarningQuotesAtMost200Bytes) {
  // A run of opening braces is not valid JSON, so the call falls back to {} and logs one warning
  // that quotes the text.
  log::ScopedCapture capture;
  EXPECT_EQ(finished_tool_call("id", "f", std::string(1000, '{')).call.arguments.dump(), "{}");
  ASSERT_EQ(capture.events().size(), 1u);
  // The field must be exactly 200 bytes here: the input has 1000 one-byte characters, so the limit
  // is reached without splitting one.
  EXPECT_EQ(capture.events()[0].field("arguments")->size(), 200u);
}

}  // namespace
}  // namespace brelm::llm

namespace brelm::llm {
namespace {

// The message is the plain text, while debug() quotes and escapes strings, so a "b" appears there
// with backslashes. An Auth error has the prefix "auth error: " only in its message; debug() wraps
// the text without it.
TEST(LlmError, DisplayAndDebugTexts) {
  struct Case {
    LlmError error;
    // Both views point at string literals, which live as long as the program.
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {LlmError::http(503, ""), "http 503: ", R"(Http { status: 503, body: "" })"},
      {LlmError::stream("a \"b\""), "stream error: a \"b\"", R"(Stream("a \"b\""))"},
      {LlmError::rate_limited(24), "rate limited, retry after 24s",
       "RateLimited { retry_after_secs: 24 }"},
      {LlmError::timeout(300), "request timed out after 300s", "Timeout(300)"},
      {LlmError::model_unavailable("p", "m"), "model 'm' not available for provider 'p'",
       R"(ModelUnavailable { provider: "p", model: "m" })"},
      {LlmError::context_window_exceeded(9, 8), "context window exceeded: 9 > 8",
       "ContextWindowExceeded { used: 9, limit: 8 }"},
      {LlmError::no_adapter("r"), "no adapter registered for provider 'r'", R"(NoAdapter("r"))"},
      {LlmError::duplicate_provider("d"),
       "duplicate provider id 'd' -- preset and custom providers must have unique ids",
       R"(DuplicateProvider { provider: "d" })"},
      // Credential failures: an expired session keeps its identity and text.
      {to_llm_error(AuthError{AuthError::Kind::kSessionExpired, "s", ""}),
       "oauth session expired for 's' -- re-login required",
       R"(OAuthSessionExpired { source_id: "s" })"},
      {to_llm_error(AuthError{AuthError::Kind::kMissingApiKey, "s", "X_API_KEY unset"}),
       "auth error: missing api key for 's': X_API_KEY unset",
       R"(Auth("missing api key for 's': X_API_KEY unset"))"},
      {to_llm_error(AuthError{AuthError::Kind::kRefreshUnsupported, "s", ""}),
       "auth error: oauth token expired for 's' and refresh is not yet implemented",
       R"(Auth("oauth token expired for 's' and refresh is not yet implemented"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message, c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace brelm::llm
