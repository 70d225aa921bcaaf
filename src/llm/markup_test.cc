/*
 * Checks that healed output does not depend on how the input was cut into deltas, and at which
 * moment held text comes out. run() feeds segments through a fresh HealingFilter and ends the
 * stream, and normalize() turns the resulting chunks into comparable lines. The case table goes
 * through both with whole segments, single bytes and random cuts, against the same expected lines.
 * The later tests push deltas by hand to watch what is held, check the filter's handling of the
 * stream's end, and call parse_region directly.
 */
#include "llm/markup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>

namespace brelm::llm::markup {
namespace {

using dsml::parse_region;

// What the filter handed on, with adjacent text (and reasoning) pieces
// joined and healed ids checked and replaced by "dsml_*": the form that
// must not depend on how the input was cut into deltas.
std::vector<std::string> normalize(const std::vector<StreamChunk>& chunks) {
  std::vector<std::string> out;
  std::string text;
  std::string reasoning;
  // At most one of the two strings is filled here, because a piece of the other channel flushes
  // first. The order of the two blocks therefore cannot reorder the output.
  auto flush = [&] {
    if (!text.empty()) out.push_back(StreamChunk{StreamChunk::Text{text}}.describe());
    if (!reasoning.empty()) {
      out.push_back(StreamChunk{StreamChunk::Reasoning{reasoning}}.describe());
    }
    text.clear();
    reasoning.clear();
  };
  for (const StreamChunk& c : chunks) {
    if (const auto* t = c.get_if<StreamChunk::Text>()) {
      // An empty piece would vanish when the pieces are joined, so it has to be caught here.
      EXPECT_FALSE(t->text.empty());
      if (!reasoning.empty()) flush();
      text += t->text;
      continue;
    }
    if (const auto* r = c.get_if<StreamChunk::Reasoning>()) {
      EXPECT_FALSE(r->text.empty());
      if (!text.empty()) flush();
      reasoning += r->text;
      continue;
    }
    flush();
    if (const auto* call = c.get_if<StreamChunk::ToolCall>()) {
      const std::string& id = call->call.id;
      // The 37 characters are the 5 of "dsml_" and 32 lowercase hex digits, which the search from
      // position 5 checks.
      EXPECT_EQ(id.size(), 37u) << id;
      EXPECT_EQ(id.rfind("dsml_", 0), 0u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
      out.push_back(fmt::format("tool_call dsml_* {} {}", call->call.name,
                                call->call.arguments.dump()));
      continue;
    }
    if (const auto* n = c.get_if<StreamChunk::HealingNotice>()) {
      out.push_back(n->in_reasoning ? "note reasoning" : "note text");
      // The output line keeps only the channel of the note, so its wording is compared here.
      EXPECT_EQ(n->message, n->in_reasoning ? kReasoningNote : kTextNote);
      continue;
    }
    out.push_back(c.describe());
  }
  flush();
  return out;
}

struct Segment {
  bool reasoning;
  std::string text;
};

// Feeds the segments cut into pieces by `cut` (a piece length for each
// step), then a Finish chunk.
std::vector<StreamChunk> run(const std::vector<Segment>& segments,
                             const std::function<std::size_t()>& cut) {
  // The model id must contain "deepseek"; without a healer the markup would pass unchanged.
  HealingFilter filter(healer_for_model("deepseek-chat"));
  std::vector<StreamChunk> out;
  auto take = [&](std::vector<StreamChunk> chunks) {
    for (auto& c : chunks) out.push_back(std::move(c));
  };
  for (const Segment& s : segments) {
    for (std::size_t i = 0; i < s.text.size();) {
      // A piece never reaches past its segment, since the next one may belong to the other
      // channel. cut() must return at least 1, or i would not advance and the loop would not end.
      std::size_t n = std::min(cut(), s.text.size() - i);
      std::string piece = s.text.substr(i, n);
      i += n;
      if (s.reasoning) {
        take(filter.push(StreamChunk::Reasoning{piece}));
      } else {
        take(filter.push(StreamChunk::Text{piece}));
      }
    }
  }
  take(filter.push(StreamChunk::Finish{FinishReason::kStop}));
  // Finish has already drained the healer, so this adds nothing. Its chunks are still collected,
  // so that anything released twice would show up in the comparison.
  take(filter.flush());
  return out;
}

// The expected lines are in the form normalize() produces, with text quoted and escaped, and end
// with the line of the Finish chunk that run() adds.
struct Case {
  const char* name;
  std::vector<Segment> input;
  std::vector<std::string> expected;
};

// Covers both kinds of parameter: "path" is marked as a string and stays text, while " 40 " is not
// and becomes the JSON number 40. The expected arguments list "limit" before "path", although the
// markup has them the other way round.
const std::string kRead =
    "<|DSML|function_calls>\n<|DSML|invoke name=\"read_file\">\n"
    "<|DSML|parameter name=\"path\" string=\"true\">src/a.cc</|DSML|parameter>\n"
    "<|DSML|parameter name=\"limit\" string=\"false\"> 40 </|DSML|parameter>\n"
    "</|DSML|invoke>\n</|DSML|function_calls>";

// In the last case the order of the lines comes from what is held: "a <" could begin a tag and
// waits for the finish, while the reasoning text has no "<" in front and passes at once up to its
// closing tag. The finish then drains text before reasoning, so "a <" precedes the note. In the
// full-width case one literal is split before "DSML" because a hex escape takes in every hex digit
// that follows, and D is one.
std::vector<Case> cases() {
  return {
      {"plain text and lookalikes pass",
       {{false, "a < b, <b>bold</b>, <|DSMLx and <|DSML|invoker\nlast"}},
       {"text \"a < b, <b>bold</b>, <|DSMLx and <|DSML|invoker\\nlast\"", "finish stop"}},
      {"well-formed region becomes calls, prose after it stays",
       {{false, "Reading.\n" + kRead + "\nDone."}},
       {"text \"Reading.\\n\"",
        "tool_call dsml_* read_file {\"limit\":40,\"path\":\"src/a.cc\"}", "text \"\\nDone.\"",
        "finish stop"}},
      {"region at the end of the stream",
       {{false, kRead + "\n  "}},
       {"tool_call dsml_* read_file {\"limit\":40,\"path\":\"src/a.cc\"}", "text \"\\n  \"",
        "finish stop"}},
      {"a following tag joins the region; full-width bars and blanks",
       {{false, "<|DSML|function_calls><|DSML|invoke name=\"a\"></|DSML|invoke>"
                "</|DSML|function_calls>\n\n< \xEF\xBD\x9C DSML\xEF\xBD\x9C\xEF\xBD\x9C invoke "
                "name=\"b\">{\"x\": [1]}</\xEF\xBD\x9C""DSML|invoke> ok"}},
       {"tool_call dsml_* a {}", "tool_call dsml_* b {\"x\":[1]}", "text \" ok\"",
        "finish stop"}},
      {"fences and code spans are left alone",
       {{false, "```xml\n<|DSML|invoke name=\"a\"></|DSML|invoke>\n```\nuse `<|DSML|invoke "
                "name=\"a\">`\n"}},
       {"text \"```xml\\n<|DSML|invoke name=\\\"a\\\"></|DSML|invoke>\\n```\\nuse "
        "`<|DSML|invoke name=\\\"a\\\">`\\n\"",
        "finish stop"}},
      {"a code span ends at a line feed",
       {{false, "`open\n<|DSML|invoke name=\"a\"></|DSML|invoke> x"}},
       {"text \"`open\\n\"", "tool_call dsml_* a {}", "text \" x\"", "finish stop"}},
      {"markup in reasoning is removed with a note",
       {{true, "think <|DSML|invoke name=\"a\"></|DSML|invoke> more"}},
       {"reasoning \"think \"", "note reasoning", "reasoning \" more\"", "finish stop"}},
      {"an invoke without a name gives the note",
       {{false, "<|DSML|invoke></|DSML|invoke> after"}},
       {"note text", "text \" after\"", "finish stop"}},
      {"good calls survive next to a broken one",
       {{false, "<|DSML|function_calls><|DSML|invoke name=\"a\"></|DSML|invoke>"
                "<|DSML|invoke name=\"b\">not json</|DSML|invoke></|DSML|function_calls>"}},
       {"tool_call dsml_* a {}", "note text", "finish stop"}},
      {"string false with a body that is no JSON stays a string",
       {{false, "<|DSML|invoke name=\"a\"><|DSML|parameter name=\"p\" string=\"false\">x "
                "y</|DSML|parameter><|DSML|parameter name=\"q\" string=\"t\"/></|DSML|invoke>"}},
       {"tool_call dsml_* a {\"p\":\"x y\",\"q\":\"t\"}", "finish stop"}},
      {"a tool-name line before a parameter goes with the markup",
       {{false, "Let me look.\nread_file\n  <|DSML|parameter name=\"path\">a</|DSML|parameter>"
                "</|DSML|invoke>\nok"}},
       {"text \"Let me look.\\n\"", "note text", "text \"\\nok\"", "finish stop"}},
      {"a lone tool name at the end is emitted at the finish",
       {{false, "text\nread_file"}},
       {"text \"text\\nread_file\"", "finish stop"}},
      {"an undecided head at the end is emitted at the finish",
       {{false, "see <|DSM"}},
       {"text \"see <|DSM\"", "finish stop"}},
      {"unterminated region, blank line, then prose",
       {{false, "<|DSML|function_calls>\n<|DSML|invoke name=\"a\">\n\nSorry, let me "
                "explain.\nMore."}},
       {"note text", "text \"\\n\\nSorry, let me explain.\\nMore.\"", "finish stop"}},
      {"channels are scanned apart",
       {{false, "a <"}, {true, "|DSML|invoke name=\"x\"></|DSML|invoke>"}},
       {"reasoning \"|DSML|invoke name=\\\"x\\\">\"", "text \"a <\"", "note reasoning",
        "finish stop"}},
  };
}

TEST(DsmlHealing, SameResultForAnyFragmentation) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The piece length is larger than any segment, so each segment arrives as one delta.
    std::vector<StreamChunk> whole = run(c.input, [] { return std::size_t{1} << 30; });
    EXPECT_EQ(normalize(whole), c.expected);
    std::vector<StreamChunk> bytes = run(c.input, [] { return std::size_t{1}; });
    EXPECT_EQ(normalize(bytes), c.expected) << "one byte per delta";
    // The fixed seed makes a failing round repeatable. The generator runs on from round to round,
    // so the rounds of one case get different cuts of 1 to 9 bytes.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
      std::vector<StreamChunk> random =
          run(c.input, [&] { return std::uniform_int_distribution<std::size_t>(1, 9)(rng); });
      EXPECT_EQ(normalize(random), c.expected) << "random round " << round;
    }
  }
}

TEST(DsmlHealing, HoldsBackOnlyWhatCouldBecomeMarkup) {
  DsmlHealer healer;
  // A tag head cut inside "DSML": nothing from the "<" on comes out yet.
  auto first = normalize(healer.text("Hi there <|DS"));
  EXPECT_EQ(first, std::vector<std::string>{"text \"Hi there \""});
  // The invoke is complete but yields nothing yet, because a following tag could still join its
  // region. The call comes out with the next delta, which shows that none does.
  EXPECT_EQ(normalize(healer.text("ML|invoke name=\"a\"></|DSML|invoke>")),
            std::vector<std::string>{});
  // A bare name line is held until the next delta shows it is prose.
  EXPECT_EQ(normalize(healer.text("\nread_file")), (std::vector<std::string>{"tool_call dsml_* a {}", "text \"\\n\""}));
  EXPECT_EQ(normalize(healer.text(" is a tool")),
            std::vector<std::string>{"text \"read_file is a tool\""});
  // A last line longer than 64 bytes is not held.
  std::string long_word(65, 'x');
  EXPECT_EQ(normalize(healer.text("\n" + long_word)),
            std::vector<std::string>{"text \"\\n" + long_word + "\""});
  // The long line went out at once and the earlier pieces were settled by later deltas, so nothing
  // is left to drain.
  EXPECT_TRUE(healer.finish().empty());
}

TEST(HealingFilter, FinishOrderAndFlush) {
  HealingFilter plain(healer_for_model("gpt-4o"));
  EXPECT_FALSE(plain.has_healer());
  auto passed = plain.push(StreamChunk::Text{"<|DSML|invoke"});
  // Without a healer even the head of a tag is handed on at once, and flush() has nothing to add.
  EXPECT_EQ(normalize(passed), std::vector<std::string>{"text \"<|DSML|invoke\""});
  EXPECT_TRUE(plain.flush().empty());

  for (std::string_view model : {"DeepSeek-V3", "x/deepseek-r1", "DEEPSEEK"}) {
    EXPECT_NE(healer_for_model(model), nullptr) << model;
  }

  HealingFilter f(healer_for_model("deepseek-reasoner"));
  // A bare word on the last line may be a tool name in front of markup, so it is held.
  EXPECT_TRUE(f.push(StreamChunk::Text{"name"}).empty());
  auto usage = f.push(StreamChunk::Usage{1, 2});
  // The usage chunk comes out alone and overtakes the held "name", which only the Finish chunk
  // below releases, ahead of itself.
  ASSERT_EQ(usage.size(), 1u);
  auto finish = normalize(f.push(StreamChunk::Finish{FinishReason::kToolCalls}));
  EXPECT_EQ(finish, (std::vector<std::string>{"text \"name\"", "finish tool_calls"}));
  // The healer was drained by the first Finish chunk, so the second is handed on with nothing
  // before it.
  EXPECT_EQ(normalize(f.push(StreamChunk::Finish{FinishReason::kStop})),
            std::vector<std::string>{"finish stop"});
  EXPECT_TRUE(f.flush().empty());

  HealingFilter cut(healer_for_model("deepseek-chat"));
  // Stands for a stream that breaks off without a Finish chunk: flush() has to end the open invoke
  // itself. An invoke that was never closed gives the note and no call, and a second flush() stays
  // empty.
  EXPECT_TRUE(cut.push(StreamChunk::Reasoning{"<|DSML|invoke name=\"a\">"}).empty());
  EXPECT_EQ(normalize(cut.flush()), std::vector<std::string>{"note reasoning"});
  EXPECT_TRUE(cut.flush().empty());
}

TEST(DsmlRegion, ParsesCallsAndFlagsBrokenOnes) {
  struct RegionCase {
    std::string_view region;
    std::vector<std::string> calls;  // "name args"
    // Independent of the calls: a region can be malformed and still yield the calls that were
    // complete.
    bool malformed;
  };
  const RegionCase kCases[] = {
      {"<|DSML|invoke name=\"a\"><|DSML|parameter name=\"n\" string=\"false\">{\"k\":1}"
       "</|DSML|parameter></|DSML|invoke>",
       {"a {\"n\":{\"k\":1}}"}, false},
      // Duplicate parameter: the call is abandoned.
      {"<|DSML|invoke name=\"a\"><|DSML|parameter name=\"n\">1</|DSML|parameter>"
       "<|DSML|parameter name=\"n\">2</|DSML|parameter></|DSML|invoke>",
       {}, true},
      // Text beside parameters is not allowed.
      {"<|DSML|invoke name=\"a\">x<|DSML|parameter name=\"n\">1</|DSML|parameter></|DSML|invoke>",
       {}, true},
      // A nested invoke starts a new call.
      {"<|DSML|invoke name=\"a\"><|DSML|invoke name=\"b\"></|DSML|invoke>", {"b {}"}, true},
      // A ">" inside quotes does not end the tag.
      {"<|DSML|invoke name=\"a>b\"></|DSML|invoke>", {"a>b {}"}, false},
      {"<|DSML|invoke name=\"a\"></|DSML|invoke><|DSML|invoke", {"a {}"}, true},
      {"<|DSML|invoke name=\"a\">", {}, true},
  };
  for (const RegionCase& c : kCases) {
    SCOPED_TRACE(c.region);
    auto parsed = parse_region(c.region);
    std::vector<std::string> calls;
    // Name and arguments are joined into one string, so a single comparison covers the number of
    // calls, their order and their content.
    for (const auto& call : parsed.calls) calls.push_back(call.name + " " + call.arguments.dump());
    EXPECT_EQ(calls, c.calls);
    // For example, a closed invoke "a" followed by a cut-off "<|DSML|invoke" gives the call "a {}"
    // and also sets the flag, so the calls alone would not show the broken tail.
    EXPECT_EQ(parsed.malformed, c.malformed);
  }
}

}  // namespace
}  // namespace brelm::llm::markup
