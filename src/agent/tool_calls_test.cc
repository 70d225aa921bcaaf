// The tool phase of a step on its own: which calls overlap, the barrier
// rule, call order of results, and failures turned into results.
#include "agent/tool_calls.h"

#include <gtest/gtest.h>

#include "agent/advisories.h"
#include "agent/test_probe.h"
#include "async/runtime.h"
#include "async/test_support.h"

namespace brelm::agent {
namespace {

using Strings = std::vector<std::string>;
using protocol::message::ToolCall;

// Fixture of the single-phase tests: tools added here report to one shared probe, so the probe's
// trace shows the order and overlap of a whole phase. The disposers that registration returns are
// held in `keep` for the fixture's lifetime, not dropped after `add`.
struct Phase {
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<test::Probe> probe = std::make_shared<test::Probe>();
  tools::ToolRegistry registry;
  std::vector<tools::Disposer> keep;

  void add(std::string name, bool parallel) {
    keep.push_back(registry.register_tool(std::make_shared<test::ProbeTool>(name, parallel, probe)));
  }
  // Call ids come from the position in `names`: c0, c1, c2 and so on. A test can thus tell from a
  // result's id which call it answers, even when one tool is named twice.
  std::vector<protocol::ToolResultData> run(const Strings& names, std::size_t pool,
                                            std::optional<CodeModeViews> code_mode = std::nullopt) {
    std::vector<ToolCall> calls;
    for (std::size_t i = 0; i < names.size(); ++i) {
      calls.push_back(ToolCall{"c" + std::to_string(i), names[i], json::Object{}});
    }
    tools::Pipeline pipeline;
    pipeline.registry = registry;
    tools::ToolContext context;
    return async::testing::block_on(rt, run_tool_phase(calls, pipeline, context, pool, code_mode));
  }
};

// An entry that is missing from the trace yields the trace's size, which is past every real index.
// A "less than" check on a missing entry's index therefore fails instead of passing by accident.
std::size_t index_of(const Strings& trace, const std::string& what) {
  return static_cast<std::size_t>(std::find(trace.begin(), trace.end(), what) - trace.begin());
}

TEST(ToolPhaseTest, PoolLimitsParallelCallsAndResultsKeepCallOrder) {
  Phase p;
  p.add("a", true);
  p.add("b", true);
  p.add("c", true);
  p.probe->rendezvous = 2;
  auto results = p.run({"a", "b", "c"}, 2);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].rendered, "\"ok a\"");
  EXPECT_EQ(results[2].tool_call_id, "c2");
  Strings t = p.probe->snapshot();
  EXPECT_EQ(p.probe->max_running.load(), 2);
  // b starting before a has ended is the proof of overlap; the running maximum above proves that
  // the overlap stopped at two.
  EXPECT_LT(index_of(t, "start:b"), index_of(t, "end:a"));
  // c waited for a permit: it started only after one of a and b ended.
  EXPECT_GT(index_of(t, "start:c"), std::min(index_of(t, "end:a"), index_of(t, "end:b")));
}

TEST(ToolPhaseTest, PoolSizeZeroRunsOneAtATimeInCallOrder) {
  Phase p;
  p.add("a", true);
  p.add("b", true);
  // A pool of 0 counts as 1, so two tools that could run in parallel still run strictly one after
  // the other.
  p.run({"a", "b"}, 0);
  EXPECT_EQ(p.probe->snapshot(), (Strings{"start:a", "end:a", "start:b", "end:b"}));
}

TEST(ToolPhaseTest, BarrierCallRunsAlone) {
  Phase p;
  p.add("a", true);
  p.add("b", false);
  p.add("c", true);
  // The pool of 10 is larger than the number of calls, so permits can't be what separates them:
  // the strict order comes from b alone, which doesn't support parallel runs.
  p.run({"a", "b", "c"}, 10);
  EXPECT_EQ(p.probe->snapshot(),
            (Strings{"start:a", "end:a", "start:b", "end:b", "start:c", "end:c"}));
}

TEST(ToolPhaseTest, FailuresBecomeResults) {
  Phase p;
  p.add("a", true);
  // The unknown tool comes first to show that its failure takes slot 0 and leaves the call after
  // it to run normally.
  auto results = p.run({"nope", "a"}, 4);
  EXPECT_EQ(results[0].rendered, "tool not found: nope");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_TRUE(results[0].canonical->is_null());
  EXPECT_FALSE(results[1].is_error);

  auto timeout = error_result("c1", tools::ToolError::timed_out(std::chrono::seconds(120)));
  EXPECT_EQ(timeout.rendered, "tool timed out after 120s");
  EXPECT_EQ(json::to_string(timeout.canonical), "{\"error_code\":\"timeout\"}");
  auto failed = error_result("c1", tools::ToolError::failed("a", "broke"));
  EXPECT_EQ(failed.rendered, "tool error (a): broke");
  EXPECT_TRUE(failed.canonical->is_null());
}

TEST(ToolPhaseTest, ScriptOnlyToolsAreRefusedInCodeMode) {
  Phase p;
  p.add("fs.read", true);
  p.add("exec", false);
  // `direct` holds exec alone while the full registry also has fs.read, which makes fs.read a
  // script-only tool. The name ghost is in neither, so it must get the ordinary not-found text and
  // not the refusal.
  tools::ToolRegistry direct;
  auto keep = direct.register_tool(p.registry.get("exec"));
  // The refusal names what a script calls: the tool's identifier.
  auto results = p.run({"fs.read", "exec", "ghost"}, 4,
                       CodeModeViews{direct, p.registry, {{"fs.read", "fs_read"}}});
  EXPECT_EQ(results[0].rendered,
            "fs.read is only available inside exec in this session: call tools.fs_read(...) from "
            "a script");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_FALSE(results[1].is_error);
  EXPECT_EQ(results[2].rendered, "tool not found: ghost");
  // The trace holds exec alone: the refused fs.read was answered without being started.
  EXPECT_EQ(p.probe->snapshot(), (Strings{"start:exec", "end:exec"}));
}

TEST(AdvisoryTest, RepeatCountsAndShortening) {
  struct Step {
    std::vector<CallKey> batch;
    std::optional<std::string> starts;  // the advisory's start, when one is due
  };
  const std::vector<CallKey> same = {{"read", "{\"p\":1}"}};
  const std::vector<CallKey> two = {{"read", "{}"}, {"grep", "{}"}};
  const std::vector<CallKey> reversed = {{"grep", "{}"}, {"read", "{}"}};
  RepeatTracker t;
  // With thresholds 2 and 4 the four equal batches count 1, 2, 3, 4, so advisories fall on the
  // second and fourth. The batch `two` starts again at 1, `reversed` starts at 1 once more, and
  // its repeat reaches 2.
  const std::vector<uint32_t> thresholds = {2, 4};
  const Step steps[] = {
      {same, std::nullopt},
      {same, "You are repeating"},
      {same, std::nullopt},
      {same, "Repeated tool call detected:\n- tool: read\n- consecutive calls: 4\n"},
      {two, std::nullopt},
      {reversed, std::nullopt},  // another order is another batch
      {reversed, "You are repeating"},
  };
  for (const Step& s : steps) {
    auto advisory = t.observe(s.batch, thresholds, 500);
    // This has to be a fatal assertion: the lines after it read both optionals, which is valid
    // only when they agree.
    ASSERT_EQ(advisory.has_value(), s.starts.has_value()) << t.count();
    if (advisory) {
      EXPECT_EQ(advisory->rfind(*s.starts, 0), 0u) << *advisory;
    }
  }
  t.reset();
  EXPECT_FALSE(t.observe(same, {1}, 500) == std::nullopt);  // counts 1 again

  // 600 bytes with a limit of 500 keep 500 and report the other 100.
  EXPECT_EQ(shorten_arguments(std::string(600, 'x'), 500), std::string(500, 'x') + "\u2026 (+100 more bytes)");
  // Byte 500 inside a two-byte character: the head stops before it.
  std::string text = std::string(499, 'x') + "\u00e9" + std::string(99, 'y');
  // The text has 499 + 2 + 99 = 600 bytes. Cutting at 500 would split the two-byte character, so
  // the head keeps 499 bytes and 600 - 499 = 101 are reported.
  EXPECT_EQ(shorten_arguments(text, 500), std::string(499, 'x') + "\u2026 (+101 more bytes)");
  EXPECT_EQ(shorten_arguments("short", 500), "short");
}


// Many steps' tool phases at once (as many sessions would run them): each
// keeps its own pool limit, its barriers and its call order.
TEST(ToolPhaseTest, ConcurrentPhasesKeepTheirOwnLimits) {
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 4}};
  constexpr int kPhases = 24;
  std::vector<std::shared_ptr<test::Probe>> probes;
  std::vector<tools::ToolRegistry> registries(kPhases);
  std::vector<tools::Disposer> keep;
  for (int i = 0; i < kPhases; ++i) {
    probes.push_back(std::make_shared<test::Probe>());
    for (const char* name : {"a", "b", "c", "d"}) {
      keep.push_back(registries[i].register_tool(std::make_shared<test::ProbeTool>(name, true, probes[i])));
    }
    keep.push_back(registries[i].register_tool(std::make_shared<test::ProbeTool>("x", false, probes[i])));
  }
  std::vector<async::JoinHandle<std::vector<protocol::ToolResultData>>> runs;
  for (int i = 0; i < kPhases; ++i) {
    // The registry is a by-value parameter, so the coroutine's frame owns its copy. A capture
    // would live in the lambda object, which is gone at the end of this statement while the
    // coroutine still runs.
    runs.push_back(async::spawn(
        rt.executor(),
        [](tools::ToolRegistry registry) -> boost::asio::awaitable<std::vector<protocol::ToolResultData>> {
          std::vector<ToolCall> calls;
          const Strings names = {"a", "b", "c", "x", "d", "a", "b"};
          for (std::size_t j = 0; j < names.size(); ++j) {
            calls.push_back(ToolCall{"c" + std::to_string(j), names[j], json::Object{}});
          }
          tools::Pipeline pipeline;
          pipeline.registry = registry;
          tools::ToolContext context;
          // `run_tool_phase` takes its arguments by reference; awaiting it here keeps the calls,
          // pipeline and context alive in this frame until it is done.
          co_return co_await run_tool_phase(calls, pipeline, context, 2, std::nullopt);
        }(registries[i])));
  }
  for (int i = 0; i < kPhases; ++i) {
    auto results = async::testing::block_on(rt, runs[i].join());
    ASSERT_TRUE(results);
    ASSERT_EQ(results.value().size(), 7u);
    for (std::size_t j = 0; j < 7; ++j) EXPECT_EQ(results.value()[j].tool_call_id, "c" + std::to_string(j));
    EXPECT_LE(probes[i]->max_running.load(), 2);
    Strings t = probes[i]->snapshot();
    // The barrier x starts after the three calls before it ended and ends
    // before the calls after it start.
    const std::size_t x_start = index_of(t, "start:x"), x_end = index_of(t, "end:x");
    // `rfind` with position 0 is a prefix test: no start of d may appear before the barrier
    // starts.
    for (std::size_t k = 0; k < x_start; ++k) EXPECT_NE(t[k].rfind("start:d", 0), 0u);
    EXPECT_EQ(x_end, x_start + 1);
    // Three calls come before the barrier, and each leaves a start and an end in the trace: 3 * 2
    // = 6 entries, so x starts at index 6.
    EXPECT_EQ(x_start, 6u);
  }
}

}  // namespace
}  // namespace brelm::agent
