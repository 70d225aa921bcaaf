/*
 * Checks the path from the macros through filtering and spans to the events a ScopedCapture has
 * recorded, including what happens when a filter rejects an event or no pipeline is installed.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/capture.h"

namespace brelm::log {
namespace {

TEST(Emit, CapturedEventsCarryTargetLevelMessageFieldsAndSpans) {
  ScopedCapture capture("info,brelm::turn=debug");
  const int port = 8080;
  BRELM_INFO("brelm::app", "server listening", {{"port", port}, {"tls", false}});
  BRELM_DEBUG("brelm::app", "not captured");
  {
    Span session("session", {{"id", "s1"}});
    // The guard needs a name: a temporary would leave the span at the end of the statement. At the
    // end of the block the turn is left before the session.
    auto in_session = session.enter();
    Span turn("turn", {{"n", 1}});
    auto in_turn = turn.enter();
    BRELM_DEBUG("brelm::turn", "calling model");
  }
  BRELM_WARN("brelm::turn", "after the spans");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, "brelm::app");
  EXPECT_EQ(events[0].message, "server listening");
  EXPECT_EQ(events[0].field("port"), "8080");
  EXPECT_EQ(events[0].field("tls"), "false");
  EXPECT_EQ(events[0].field("absent"), std::nullopt);
  EXPECT_TRUE(events[0].spans.empty());

  EXPECT_EQ(events[1].message, "calling model");
  ASSERT_EQ(events[1].spans.size(), 2u);
  // Spans are listed from the outermost inwards.
  EXPECT_EQ(events[1].spans[0].name, "session");
  EXPECT_EQ(events[1].spans[1].name, "turn");
  EXPECT_EQ(events[1].spans[1].fields, (std::vector<Field>{{"n", 1}}));

  EXPECT_TRUE(events[2].spans.empty());  // guards restored the outer state
}

// The message and fields of an event no sink wants are never evaluated.
TEST(Emit, RejectedEventsEvaluateNothing) {
  ScopedCapture capture("warn,brelm::app=debug");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("text");
  };
  // Trace (5) is above the highest level of the filter, debug (4), so the level gate rejects it.
  // The debug event of `other` passes the gate and is rejected by the filter walk, where the
  // general level is warn.
  BRELM_TRACE("brelm::app", expensive(), {{"x", expensive()}});  // level above every sink
  BRELM_DEBUG("other", expensive(), {{"x", expensive()}});       // rejected by target
  EXPECT_EQ(evaluated, 0);
  BRELM_DEBUG("brelm::app::x", expensive(), {{"x", expensive()}});
  // One call for the message and one for the field; the brelm::app directive also covers
  // brelm::app::x.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(Emit, NothingInstalledLosesEventsAndSpansAreEmpty) {
  int evaluated = 0;
  // With no pipeline the gate stands at 0, so even an error (1) is rejected before its message is
  // built.
  BRELM_ERROR("brelm", [&] { ++evaluated; return "x"; }());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(Span("s").empty());
}

TEST(Spans, ExplicitParentCarriesContextToAnotherThread) {
  ScopedCapture capture;
  // Never entered on any thread; it appears in the event only because `job` names it as parent.
  Span request("request", {{"id", 7}});
  std::thread worker([&] {
    EXPECT_TRUE(Span::current().empty());  // current spans are per thread
    Span job(request, "job");
    auto in_job = job.enter();
    BRELM_INFO("brelm::worker", "working");
  });
  worker.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 2u);
  EXPECT_EQ(events[0].spans[0].name, "request");
  EXPECT_EQ(events[0].spans[1].name, "job");
}

}  // namespace
}  // namespace brelm::log
