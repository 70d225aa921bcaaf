/*
 * Checks the log filter language by parsing spec strings and asking the resulting filter about
 * chosen levels, targets and spans. The tests are tables in which a row holds a spec and the
 * answer expected for it, and failing assertions print the spec so the row can be found. Most call
 * Filter::parse directly and look at the filter or the error it returns. The last one goes through
 * parse_log_filter, which does not fail but warns through a callback and uses a fallback spec.
 * Span conditions need real spans, so that test sets up a capture and enters two nested spans
 * first.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/capture.h"
#include "log/log.h"

namespace brelm::log {
namespace {

// One question put to a parsed filter and the answer expected. The target is a view, so rows
// should point at string literals or other text that outlives the table.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

// The spec is parsed once and the one filter answers every probe, so a row can show both what a
// directive admits and what it still refuses.
struct FilterCase {
  std::string_view spec;
  std::vector<Probe> probes;
};

// Probes pass a null span, so target and level alone decide. With "info,brelm=debug", a debug
// event for "brelm::app" passes because the brelm directive is more specific than the bare level,
// while a trace event for it is refused because debug does not include trace.
TEST(Filter, DirectivesDecideByMostSpecificTarget) {
  const FilterCase cases[] = {
      {"info,brelm=debug",
       {{Level::info, "other", true},
        {Level::debug, "other", false},
        {Level::debug, "brelm::app", true},
        {Level::trace, "brelm::app", false},
        {Level::error, "brelm", true}}},
      // A longer target wins over a shorter one whatever the order.
      {"brelm::app=warn,brelm=trace",
       {{Level::info, "brelm::app::server", false},
        {Level::trace, "brelm::turn", true},
        {Level::warn, "brelm::app", true}}},
      // Target alone: every level; nothing else passes.
      {"brelm::app", {{Level::trace, "brelm::app", true}, {Level::error, "mcp", false}}},
      // "off" silences a target inside a verbose default.
      {"trace,noisy=off", {{Level::error, "noisy::x", false}, {Level::trace, "quiet", true}}},
      // Numbers 0..5 read as off, error, warn, info, debug, trace.
      {"0", {{Level::error, "a", false}}},
      {"1", {{Level::error, "a", true}, {Level::warn, "a", false}}},
      {"3", {{Level::info, "a", true}, {Level::debug, "a", false}}},
      {"5", {{Level::trace, "a", true}}},
      {"brelm=2", {{Level::warn, "brelm", true}, {Level::info, "brelm", false}}},
      // Upper case, blanks around pieces and empty pieces are accepted.
      {" WARN , ,brelm=Debug,", {{Level::warn, "x", true}, {Level::debug, "brelm", true}}},
      // Among equally specific directives the later one wins.
      {"brelm=error,brelm=trace", {{Level::trace, "brelm", true}}},
      {"brelm=trace,brelm=error", {{Level::warn, "brelm", false}}},
      // Targets are plain prefixes.
      {"brelm=debug", {{Level::debug, "brelmish", true}, {Level::debug, "brel", false}}},
  };
  for (const FilterCase& c : cases) {
    auto filter = Filter::parse(c.spec);
    // ASSERT rather than EXPECT, because the loop below dereferences the result; a failure leaves
    // the whole test and later rows do not run. The streamed error is evaluated only on failure,
    // when there is one to read.
    ASSERT_TRUE(filter) << c.spec << ": " << filter.error().message;
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->enabled(p.level, p.target, nullptr), p.passes)
          << c.spec << " with " << level_name(p.level) << " " << p.target;
    }
  }
}

// A spec with no directive in it is valid and yields a filter that is off. Error is the most
// severe level, so refusing it implies refusing the rest for that target, and max_level says the
// same without naming a target.
TEST(Filter, EmptyFilterLetsNothingPass) {
  for (std::string_view spec : {"", ",", " , "}) {
    auto filter = Filter::parse(spec);
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->enabled(Level::error, "brelm", nullptr)) << spec;
    EXPECT_EQ(filter->max_level(), LevelFilter::off);
  }
}

TEST(Filter, SpanDirectivesMatchEnclosingSpansAndTheirFields) {
  ScopedCapture capture;  // spans are recorded only while something listens
  Span outer("session", {{"id", "abc-1"}, {"turns", 3}});
  // Entering the session span before the turn span is made puts session above turn in the chain;
  // the rows that name session rely on this.
  auto in_outer = outer.enter();
  Span inner("turn", {{"model", "gpt-5"}});
  auto in_inner = inner.enter();
  // A plain pointer into `inner`, which has to stay in scope until the last row has been checked.
  const SpanData* here = inner.data();

  // A null span asks the same question as if the event happened outside any span.
  struct Case {
    std::string_view spec;
    Level level;
    std::string_view target;
    const SpanData* span;
    bool passes;
  };
  // An unquoted field value is a pattern, so gpt-.* matches "gpt-5", whereas a quoted one must
  // equal the entire value: "abc" does not match "abc-1". When several fields are listed, the
  // session row expects both to match. In the last row both directives name brelm, and the span
  // condition makes error win over trace, so warn is refused.
  const Case cases[] = {
      {"warn,brelm[turn]=trace", Level::trace, "brelm::x", here, true},
      {"warn,brelm[turn]=trace", Level::trace, "brelm::x", nullptr, false},
      {"warn,brelm[turn]=trace", Level::trace, "other", here, false},
      {"warn,brelm[session]=debug", Level::debug, "brelm", here, true},  // any ancestor
      {"warn,[turn{model=gpt-.*}]=debug", Level::debug, "any", here, true},
      {"warn,[turn{model=claude.*}]=debug", Level::debug, "any", here, false},
      {"warn,[{id}]=debug", Level::debug, "any", here, true},
      {"warn,[{missing}]=debug", Level::debug, "any", here, false},
      {"warn,[{turns=3}]=debug", Level::debug, "any", here, true},
      {"warn,[session{id=\"abc-1\",turns=3}]=debug", Level::debug, "any", here, true},
      {"warn,[session{id=\"abc\"}]=debug", Level::debug, "any", here, false},  // literal, whole
      // A span condition outranks the plain target of the same length.
      {"brelm=trace,brelm[turn]=error", Level::warn, "brelm", here, false},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter) << c.spec << ": " << filter.error().message;
    EXPECT_EQ(filter->enabled(c.level, c.target, c.span), c.passes) << c.spec;
  }
}

TEST(Filter, InvalidDirectivesAreReported) {
  // Shared by the rows whose level part is an unknown word, a number above 5 or empty.
  const std::string level_error =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  struct Case {
    std::string_view spec;
    std::string error;
  };
  // A malformed directive gets a general message, a bad level gets the list of accepted words, and
  // a bad field pattern passes on the pattern's own complaint. The first row shows that one bad
  // piece fails the spec even though "info" before it is valid.
  const Case cases[] = {
      {"info,brelm=verbose", level_error},
      {"brelm=6", level_error},
      {"brelm=", level_error},
      {"=debug", "invalid filter directive"},
      {"bad target=info", "invalid filter directive"},
      {"brelm[turn", "invalid filter directive"},
      {"brelm[]=info", "invalid filter directive"},
      {"brelm[turn]x", "invalid filter directive"},
      {"[turn{model=(}]=debug",
       "invalid field filter: missing ): ("},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.spec);
    ASSERT_FALSE(filter) << c.spec;
    EXPECT_EQ(filter.error().message, c.error) << c.spec;
  }
}

// The probe in a row is picked to tell the fallback from the rejected spec. In the first row the
// spec's "info" would let an info event through, but the fallback "warn" refuses it, so the
// expected false shows that nothing of the spec was kept.
TEST(ParseLogFilter, InvalidSpecWarnsOnceAndUsesTheWholeFallback) {
  struct Case {
    std::string_view spec;
    std::string_view fallback;
    std::string warning;  // empty: none
    Probe probe;
  };
  // The spec is quoted with escapes inside the warning: the line feed in the second row appears as
  // a backslash and an n, which keeps the warning on one line.
  const Case cases[] = {
      // The valid first piece is not kept on its own: the fallback rules.
      {"info,brelm=loud", "warn",
       "warning: invalid log filter directive \"info,brelm=loud\" (error parsing level filter: "
       "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
       "number 0-5) -- using \"warn\" instead\n",
       {Level::info, "x", false}},
      {"a\"b\\c\n", "info",
       "warning: invalid log filter directive \"a\\\"b\\\\c\\n\" (invalid filter directive) -- "
       "using \"info\" instead\n",
       {Level::info, "x", true}},
      // Pieces of the fallback that do not parse are skipped silently.
      {"=x", "debug,=y",
       "warning: invalid log filter directive \"=x\" (invalid filter directive) -- using "
       "\"debug,=y\" instead\n",
       {Level::debug, "x", true}},
      // Empty: nothing passes and nothing is said.
      {"", "info", "", {Level::error, "x", false}},
      {"brelm=debug", "info", "", {Level::debug, "brelm::a", true}},
  };
  for (const Case& c : cases) {
    std::string warnings;
    // The callback appends instead of assigning, so a second warning would lengthen the string and
    // fail the comparison below. The string is new for each row.
    Filter f = parse_log_filter(c.spec, c.fallback, [&](std::string_view w) { warnings += w; });
    EXPECT_EQ(warnings, c.warning) << c.spec;
    EXPECT_EQ(f.enabled(c.probe.level, c.probe.target, nullptr), c.probe.passes) << c.spec;
  }
}

}  // namespace
}  // namespace brelm::log
