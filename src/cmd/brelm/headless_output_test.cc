/*
 * Feeds fixed events and values through the headless output code and compares the exact bytes that
 * come out. Most printer tests build a Captured, give its streams to an EventPrinter, print events
 * in session order and then compare the two collected strings; a printer carries state from event
 * to event, so each case gets a fresh one. The rendering and capping functions are also called
 * directly. The last two tests cover how a model name becomes a provider and model pair, and how
 * the end of a followed turn becomes an exit status and message.
 */
#include "cmd/brelm/headless_output.h"

#include <gtest/gtest.h>

#include <string>

namespace brelm::cmd {
namespace {

namespace ev = protocol::event;
namespace content = protocol::content;

// Stands in for the two output streams by appending to strings. The writers capture `this`, so the
// object has to stay where it was built; the mutexes inside HeadlessStreams already rule out
// copying or moving it.
struct Captured {
  std::string out, err;
  // One entry per call of the error writer. The joined `err` cannot show whether two lines arrived
  // in one write or in two, and this can.
  std::vector<std::string> err_writes;
  HeadlessStreams streams{[this](std::string_view t) { out += t; },
                          [this](std::string_view t) {
                            err += t;
                            err_writes.emplace_back(t);
                          }};
};

TEST(DebugRendering, JsonValues) {
  // Keys go in as b, a, s and are expected as a, b, s, so the rendering follows key order, not
  // insertion order.
  json::Object obj;
  obj.insert_or_assign("b", json::Value(true));
  obj.insert_or_assign("a", json::Value(json::Array{json::Value(1), json::Value(-2.5), json::Value()}));
  obj.insert_or_assign("s", json::Value("x\"\n"));
  EXPECT_EQ(debug_json(json::Value(std::move(obj))),
            R"(Object {"a": Array [Number(1), Number(-2.5), Null], "b": Bool(true), )"
            R"("s": String("x\"\n")})");
  EXPECT_EQ(debug_json(json::Value(json::Object{})), "Object {}");
  EXPECT_EQ(debug_json(json::Value(json::Array{})), "Array []");
}

TEST(DebugRendering, BlocksAndToolResults) {
  struct Case {
    content::ContentBlock block;
    std::string_view text;
  };
  const Case kCases[] = {
      {content::ContentBlock{content::Reasoning{"why\u00a0"}}, R"(Reasoning { text: "why\u{a0}" })"},
      {content::ContentBlock{content::ToolCall{"c1", "glob", R"({"p":"*"})"}},
       R"(ToolCall { id: "c1", name: "glob", arguments: "{\"p\":\"*\"}" })"},
      {content::ContentBlock{content::Image{"image/png", std::nullopt, "u"}},
       R"(Image { mime_type: "image/png", data: None, url: Some("u") })"},
      {content::ContentBlock{content::File{"r", std::nullopt, 12}},
       R"(File { receipt_id: "r", name: None, bytes: Some(12) })"},
      {content::ContentBlock{content::ToolResult{"c1", {content::ContentBlock::text("ok")}, false}},
       R"(ToolResult { tool_call_id: "c1", content: [Text { text: "ok", citations: [] }], )"
       R"(is_error: Some(false) })"},
      {content::ContentBlock{content::ServerToolResult{"u1", "web_search", {}, std::nullopt,
                                                       "boom"}},
       R"(ServerToolResult { tool_use_id: "u1", tool: "web_search", sources: [], fetched: None, )"
       R"(error: Some("boom") })"},
  };
  for (const Case& c : kCases) EXPECT_EQ(debug_block(c.block), c.text);

  // Unlike the ToolResult block above, whose flag reads Some(false), this record's is_error is a
  // plain bool and reads true. `canonical` is a JSON value and goes through the JSON rendering,
  // while `rendered` is quoted text whose tab shows as a backslash and a t.
  protocol::ToolResultData result{"c9", json::Value(json::Array{json::Value("a")}), "a\tb", true};
  EXPECT_EQ(debug_tool_result(result),
            R"(ToolResultData { tool_call_id: "c9", canonical: Array [String("a")], )"
            R"(rendered: "a\tb", is_error: true })");
}

// One complete turn that differs only in how it ends. The finished message repeats the streamed
// text as a block, so a printer that echoed text blocks would show the answer twice. There is no
// TurnStarted, so a printer fed this sequence works from its initial state.
std::vector<ev::Event> a_turn(ev::TurnEndReason reason) {
  protocol::message::ToolCall call{"c1", "glob", json::Value(json::Object{{"pattern", "*.cc"}})};
  return {
      ev::Event{ev::ReasoningDelta{"thinking"}},
      ev::Event{ev::ToolCallRequested{1, 1, call}},
      ev::Event{ev::ToolResultReceived{1, 1, "c1", {"c1", json::Value("a.cc"), "a.cc", false}}},
      ev::Event{ev::TextDelta{"Here "}},
      ev::Event{ev::TextDelta{"it is."}},
      ev::Event{ev::AssistantMessage{1, 2,
                                     {content::ContentBlock::text("Here it is."),
                                      content::ContentBlock{content::Reasoning{"r"}}},
                                     {}, {}, {}, {}}},
      ev::Event{ev::UsageReported{}},
      ev::Event{ev::TurnEnded{1, reason}},
  };
}

TEST(EventPrinter, AnswerOnStandardOutputEverythingElseOnStandardError) {
  Captured c;
  EventPrinter printer(c.streams, {});
  for (const ev::Event& e : a_turn({})) printer.print(e);
  // The two deltas are joined with nothing between them; the one line end comes from the
  // AssistantMessage that follows.
  EXPECT_EQ(c.out, "Here it is.\n");
  // The text block, the usage report and the normal turn end leave no line here; of the message's
  // blocks only the reasoning is echoed.
  EXPECT_EQ(c.err,
            "[reasoning] thinking\n"
            "[tool call] glob({\"pattern\":\"*.cc\"})\n"
            "[tool result] ToolResultData { tool_call_id: \"c1\", canonical: String(\"a.cc\"), "
            "rendered: \"a.cc\", is_error: false }\n"
            "[assistant block] Reasoning { text: \"r\" }\n");
}

TEST(EventPrinter, QuietKeepsTheAnswerAndAbnormalEndsOnly) {
  struct Case {
    ev::TurnEndReason reason;
    bool quiet;
    std::string_view err;
  };
  // An end with a message puts it on an indented second line, and one without has the heading
  // alone. Max-tokens is the exception: its message is empty here, yet a fixed explanation
  // follows.
  const Case kCases[] = {
      {{}, true, ""},
      {{ev::TurnEndReason::Kind::kError, "provider said no"}, true,
       "[turn ended: error]\n  provider said no\n"},
      {{ev::TurnEndReason::Kind::kMaxTokens, ""}, true,
       "[turn ended: max-tokens]\n  the model stopped at its output limit: the answer is cut short\n"},
      {{ev::TurnEndReason::Kind::kRefused, ""}, true, "[turn ended: refused]\n"},
      {{ev::TurnEndReason::Kind::kInterrupted, ""}, true, "[turn ended: interrupted]\n"},
  };
  for (const Case& k : kCases) {
    Captured c;
    EventPrinter printer(c.streams, {.quiet = k.quiet});
    for (const ev::Event& e : a_turn(k.reason)) printer.print(e);
    EXPECT_EQ(c.out, "Here it is.\n");
    EXPECT_EQ(c.err, k.err);
    // The two lines of an error end are one write.
    EXPECT_LE(c.err_writes.size(), 1u);
  }
  Captured c;
  EventPrinter printer(c.streams, {.quiet = true});
  printer.print(ev::Event{ev::StepFailed{"llm_error", "rate limited"}});
  EXPECT_EQ(c.err, "[error llm_error] rate limited\n");
}

// The error line of a failed step says why the turn failed; the turn's
// error end repeats it, and shows only when verbose. A later turn's end
// shows again.
TEST(EventPrinter, AnErrorEndAfterItsErrorLineShowsOnlyWhenVerbose) {
  // The first turn's end carries a different text from its error line, so hiding it depends on an
  // error line having been shown in that turn, not on comparing the texts. The second turn has no
  // failed step, so its end is the only account of the failure and has to appear in every mode.
  const ev::Event kEvents[] = {
      ev::Event{ev::TurnStarted{1}},
      ev::Event{ev::StepFailed{"llm/no-provider", "no model can be chosen"}},
      ev::Event{ev::TurnEnded{1, {ev::TurnEndReason::Kind::kError, "no LLM provider selected"}}},
      ev::Event{ev::TurnStarted{2}},
      ev::Event{ev::TurnEnded{2, {ev::TurnEndReason::Kind::kError, "stream ended"}}},
  };
  const std::string error_line = "[error llm/no-provider] no model can be chosen\n";
  const std::string first_end = "[turn ended: error]\n  no LLM provider selected\n";
  const std::string second_end = "[turn ended: error]\n  stream ended\n";
  struct Case {
    PrintOptions options;
    std::string err;
  };
  const Case kCases[] = {
      {{}, error_line + second_end},
      {{.quiet = true}, error_line + second_end},
      {{.verbose = true}, error_line + first_end + second_end},
  };
  for (const Case& k : kCases) {
    Captured c;
    EventPrinter printer(c.streams, k.options);
    for (const ev::Event& e : kEvents) printer.print(e);
    EXPECT_EQ(c.err, k.err);
  }
}

// Outside text cannot drive the terminal: every text shown has its
// controls escaped (line feeds and tabs kept); the answer only when
// standard output is a terminal, so that a redirected answer stays whole.
TEST(EventPrinter, EscapesTerminalControlsInOutsideText) {
  // Holds two escape sequences, a bell, the control U+009B, which is two bytes in UTF-8, and a
  // tab. The expected form below keeps the tab real by placing it outside the raw literal.
  const std::string hostile = "x\x1b]0;pwned\x07\x1b[31my\u009b\tz";
  const std::string shown = R"(x\u{1b}]0;pwned\u{7}\u{1b}[31my\u{9b})" "\tz";
  const ev::Event kEvents[] = {
      ev::Event{ev::ReasoningDelta{hostile}},
      ev::Event{ev::ToolCallRequested{1, 1, {"c1", hostile, json::Value(json::Object{{"a", hostile}})}}},
      ev::Event{ev::StepFailed{"llm/stream-error", hostile}},
      ev::Event{ev::TurnEnded{1, {ev::TurnEndReason::Kind::kError, hostile}}},
  };
  Captured c;
  // Verbose is needed here: the failed step comes just before the error end, which would otherwise
  // be left out and its text never checked.
  EventPrinter printer(c.streams, {.verbose = true});
  for (const ev::Event& e : kEvents) printer.print(e);
  EXPECT_EQ(c.err, "[reasoning] " + shown + "\n"
                   "[tool call] " + shown + R"(({"a":"x\u001b]0;pwned\u0007\u001b[31my\u{9b}\tz"}))"
                   "\n"
                   "[error llm/stream-error] " + shown + "\n"
                   "[turn ended: error]\n  " + shown + "\n");
  EXPECT_EQ(c.err.find('\x1b'), std::string::npos);

  for (const bool terminal : {false, true}) {
    std::string out;
    HeadlessStreams streams([&](std::string_view t) { out += t; }, [](std::string_view) {}, terminal);
    // No finished message follows, so the output is the delta alone, without a line end.
    EventPrinter(streams, {}).print(ev::Event{ev::TextDelta{hostile}});
    EXPECT_EQ(out, terminal ? shown : hostile);
  }
}

// A huge call or result is echoed in part; what is cut is counted.
TEST(EventPrinter, EchoesAtMostTwoKilobytesOfEachValue) {
  const std::string big(100'000, 'o');
  Captured c;
  EventPrinter printer(c.streams, {});
  printer.print(
      ev::Event{ev::ToolCallRequested{1, 1, {"c1", "write", json::Value(json::Object{{"content", big}})}}});
  printer.print(ev::Event{ev::ToolResultReceived{1, 1, "c1", {"c1", json::Value(big), big, false}}});
  // The arguments as JSON are 12 bytes, the 100,000 letters and 2 more, 100,014 in all; with 2,048
  // shown, the line reports 97,966 more bytes. The tool's name and the parentheses are outside the
  // capped text, so the closing one survives the cut.
  const std::string args = R"({"content":")" + big + R"("})";
  // The value occurs twice in this rendering, as canonical and as rendered. The cap applies to the
  // whole rendering, not to each field.
  const std::string result = debug_tool_result({"c1", json::Value(big), big, false});
  EXPECT_EQ(c.err, "[tool call] write(" + args.substr(0, kEchoLimit) + "\u2026 " +
                       std::to_string(args.size() - kEchoLimit) + " more bytes)\n"
                   "[tool result] " + result.substr(0, kEchoLimit) + "\u2026 " +
                       std::to_string(result.size() - kEchoLimit) + " more bytes\n");
  // A cut never splits a character.
  const std::string snowmen = std::string(kEchoLimit - 1, 'a') + "\u2603\u2603";
  // The text is 2,047 letters and two characters of 3 bytes, 2,053 bytes in all. A cut at 2,048
  // would keep one byte of the first snowman, so it moves back to 2,047 and 6 bytes are counted as
  // left out, not 5.
  EXPECT_EQ(echo_capped(snowmen), std::string(kEchoLimit - 1, 'a') + "\u2026 6 more bytes");
  EXPECT_EQ(echo_capped("short"), "short");
}

// A finished message ends the answer's line when it streamed text: a
// text-only message writes its text and one line end and no block line; a
// message that only calls a tool writes nothing on standard output, so an
// answer after a tool call does not begin with an empty line.
TEST(EventPrinter, AMessageEndsTheAnswersLineOnlyWhenItStreamedText) {
  const content::ContentBlock call{content::ToolCall{"c1", "glob", "{}"}};
  // `deltas` and `blocks` are read with the same index, one entry per message, so both need the
  // same length.
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> deltas;  // per message
    std::vector<std::vector<content::ContentBlock>> blocks;
    std::string out;
  };
  // In the third case each message streamed text, so each ends its own line: "looking\nfound\n".
  // In the last the delta is empty and opens no line, so the finished message has none to end.
  const Case kCases[] = {
      {"text only", {{"x"}}, {{content::ContentBlock::text("x")}}, "x\n"},
      {"a tool call, then the answer", {{}, {"an", "swer"}},
       {{call}, {content::ContentBlock::text("answer")}}, "answer\n"},
      {"text beside a call, then the answer", {{"looking"}, {"found"}},
       {{content::ContentBlock::text("looking"), call}, {content::ContentBlock::text("found")}},
       "looking\nfound\n"},
      {"an empty delta", {{""}}, {{content::ContentBlock::text("")}}, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Quiet concerns standard error only, so the same answer is expected both ways.
    for (const bool quiet : {false, true}) {
      Captured c;
      EventPrinter printer(c.streams, {.quiet = quiet});
      for (std::size_t m = 0; m < k.blocks.size(); ++m) {
        for (const std::string& d : k.deltas[m]) printer.print(ev::Event{ev::TextDelta{d}});
        printer.print(ev::Event{ev::AssistantMessage{1, m + 1, k.blocks[m], {}, {}, {}, {}}});
      }
      EXPECT_EQ(c.out, k.out);
      if (k.name == "text only") {
        EXPECT_EQ(c.err, "");
      }
    }
  }
}

}  // namespace
}  // namespace brelm::cmd

#include "cmd/brelm/headless.h"
#include "routes/test_adapter.h"

namespace brelm::cmd {
namespace {

TEST(ModelOverride, SplitsAtTheFirstSlashOrTakesTheFirstLiveRoute) {
  auto empty = routes::LlmRegistry::create();
  auto two = routes::LlmRegistry::create();
  auto h1 = two->register_adapter(std::make_shared<routes::testing::FakeAdapter>("first", llm::ModelList{}), false);
  auto h2 = two->register_adapter(std::make_shared<routes::testing::FakeAdapter>("second", llm::ModelList{}), false);
  ASSERT_TRUE(h1 && h2);
  struct Case {
    std::optional<std::string> model;
    const routes::LlmRegistry* registry;
    std::optional<std::pair<std::string, std::string>> selection;
  };
  // The cases with a slash use the empty registry, which shows that the provider named there need
  // not be registered. An empty side is kept, not rejected: "/x" gives an empty provider and "x/"
  // an empty model. A bare name needs a route, so with none registered there is no selection, and
  // without a model there is none even when routes exist.
  const Case kCases[] = {
      {std::nullopt, two.get(), std::nullopt},
      {"openai/gpt-4o", empty.get(), std::pair{"openai", "gpt-4o"}},
      {"a/b/c", empty.get(), std::pair{"a", "b/c"}},
      {"/x", empty.get(), std::pair{"", "x"}},
      {"x/", empty.get(), std::pair{"x", ""}},
      {"bare", two.get(), std::pair{"first", "bare"}},
      {"bare", empty.get(), std::nullopt},
  };
  for (const Case& c : kCases) {
    const auto got = model_override(c.model, std::string("high"), *c.registry);
    // Has to stop the test on a mismatch: past the `continue`, `c.selection` is dereferenced on
    // the strength of this check.
    ASSERT_EQ(got.has_value(), c.selection.has_value()) << c.model.value_or("-");
    if (!got) continue;
    EXPECT_EQ(got->provider, c.selection->first);
    EXPECT_EQ(got->model, c.selection->second);
    EXPECT_EQ(got->reasoning_effort, "high");
  }
}

// What `run` reports is what happened to the turn: a failed turn whose end
// did not follow is not said to have been shut down.
TEST(HeadlessOutcome, SaysWhatHappenedToTheTurn) {
  namespace ev = protocol::event;
  using Kind = FollowEnd::Kind;
  const ev::StepFailed failed{"llm/stream-error", "stream ended early"};
  struct Case {
    FollowEnd end;
    std::optional<std::string> error;
    int status = 1;  // the exit status of an error
  };
  // A recorded turn end decides the outcome even when a step failed before it: the max-tokens case
  // carries `failed` and still reports max-tokens, with its own status. The detail "x" of the
  // error end is not repeated in the message. Only when no end followed the error does the message
  // take the step's code and text.
  const Case kCases[] = {
      {{Kind::kTurnEnded, ev::TurnEndReason{ev::TurnEndReason::Kind::kCompleted, ""}, std::nullopt},
       std::nullopt},
      {{Kind::kTurnEnded, ev::TurnEndReason{ev::TurnEndReason::Kind::kMaxTokens, ""}, failed},
       "turn ended: max-tokens", kCutShortStatus},
      {{Kind::kTurnEnded, ev::TurnEndReason{ev::TurnEndReason::Kind::kError, "x"}, failed},
       "turn ended: error"},
      {{Kind::kTurnEnded, ev::TurnEndReason{ev::TurnEndReason::Kind::kRefused, ""}, std::nullopt},
       "turn ended: refused"},
      {{Kind::kShutDown, std::nullopt, std::nullopt},
       "turn ended: the session shut down before its turn ended"},
      {{Kind::kEventsEnded, std::nullopt, std::nullopt},
       "turn ended: the session's events ended before its turn ended"},
      {{Kind::kNoEndAfterError, std::nullopt, failed},
       "turn failed: llm/stream-error: stream ended early (its end was not recorded within 5 s)"},
  };
  for (const Case& c : kCases) {
    const RunStatus got = headless_outcome(c.end);
    // No expected error means the outcome must be ok; the check also guards the calls of `error()`
    // below, which are made only for a failed outcome.
    ASSERT_EQ(got.ok(), !c.error) << c.error.value_or("ok");
    if (c.error) {
      EXPECT_EQ(got.error().error.message, *c.error);
      // Standard error has shown how a turn ended, not why following it
      // stopped short.
      EXPECT_EQ(got.error().shown, c.end.kind == Kind::kTurnEnded) << *c.error;
      EXPECT_EQ(got.error().status, c.status) << *c.error;
    }
  }
}

}  // namespace
}  // namespace brelm::cmd
