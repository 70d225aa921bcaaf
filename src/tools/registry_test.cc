/*
 * Checks registration order, replacement, undo through Disposers, independent forks, the code mode
 * views and the project layer. Fake tools stand in for real ones, and most checks compare the list
 * of names, so they cover content and order at once. Disposers are kept in named variables or
 * vectors, because a dropped one would remove its tool before the check.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/capture.h"
#include "tools/in_memory_job_registry.h"
#include "tools/project_layer.h"
#include "tools/test_support.h"

namespace brelm::tools {
namespace {

using testing::FakeTool;
using Names = std::vector<std::string>;

// Script-only by default, so a test that wants a tool in the code mode direct view has to pass
// another exposure.
std::shared_ptr<FakeTool> fake(std::string name,
                               CodeModeExposure e = CodeModeExposure::kScriptOnly) {
  return std::make_shared<FakeTool>(std::move(name), e);
}

Names names_of(const std::vector<std::shared_ptr<Tool>>& tools) {
  Names out;
  for (const auto& t : tools) out.emplace_back(t->name());
  return out;
}

TEST(ToolRegistry, ReplacingKeepsThePlaceAndOnlyTheCurrentRegistrationDisposes) {
  ToolRegistry reg;
  auto first = fake("read");
  auto second = fake("read");
  Disposer d1 = reg.register_tool(first);
  Disposer dw = reg.register_tool(fake("write"));
  // Same name, new tool: "read" stays ahead of "write", and d1 no longer matches the entry.
  Disposer d2 = reg.register_tool(second);
  EXPECT_EQ(reg.names(), (Names{"read", "write"}));
  EXPECT_EQ(reg.get("read"), second);
  EXPECT_EQ(reg.get("Read"), nullptr);  // exact, case-sensitive

  d1.dispose();  // the entry holds another tool now: nothing happens
  EXPECT_EQ(reg.get("read"), second);
  d2.dispose();
  EXPECT_EQ(reg.names(), (Names{"write"}));

  { Disposer dropped = reg.register_tool(fake("read")); }  // dropping undoes it
  EXPECT_EQ(reg.names(), (Names{"write"}));
  Disposer kept = reg.register_tool(fake("read"));  // a re-added name goes last
  EXPECT_EQ(reg.names(), (Names{"write", "read"}));
  Disposer moved = std::move(kept);  // a moved-from disposer does nothing
  kept.dispose();
  EXPECT_EQ(reg.names(), (Names{"write", "read"}));
}

TEST(ToolRegistry, UnregisterKeepsTheOrderOfTheRest) {
  ToolRegistry reg;
  std::vector<Disposer> keep;
  for (auto n : {"a", "b", "c"}) keep.push_back(reg.register_tool(fake(n)));
  // Removing an absent name must change nothing.
  reg.unregister("absent");
  reg.unregister("b");
  EXPECT_EQ(reg.names(), (Names{"a", "c"}));
}

TEST(ToolRegistry, ForksAreIndependent) {
  ToolRegistry base;
  Disposer a = base.register_tool(fake("a"));
  ToolRegistry fork = base.fork();
  // Registered after the fork was taken, so it shows up in the base alone.
  Disposer b = base.register_tool(fake("b"));
  EXPECT_EQ(fork.names(), (Names{"a"}));
  a.dispose();  // disposing in the source leaves the fork alone
  EXPECT_EQ(fork.names(), (Names{"a"}));
  EXPECT_EQ(base.names(), (Names{"b"}));
}

TEST(ToolRegistry, CodeModeViews) {
  ToolRegistry reg;
  std::vector<Disposer> keep;
  keep.push_back(reg.register_tool(fake("read")));
  keep.push_back(reg.register_tool(fake("read_image", CodeModeExposure::kDirectOnly)));
  keep.push_back(reg.register_tool(fake("job_list", CodeModeExposure::kBoth)));
  keep.push_back(reg.register_tool(fake("job_output", CodeModeExposure::kBoth)));
  keep.push_back(reg.register_tool(fake("job_kill", CodeModeExposure::kBoth)));
  keep.push_back(reg.register_tool(fake("exec")));

  EXPECT_EQ(reg.direct_view(false).names(), reg.names());
  // "read" drops out as script-only. "exec" has the same exposure here and stays, which exercises
  // its special case.
  EXPECT_EQ(reg.direct_view(true).names(),
            (Names{"read_image", "job_list", "job_output", "job_kill", "exec"}));

  struct Case {
    config::CodeModeTools filter;
    Names expected;
  };
  // With no patterns, "read_image" is still missing as direct-only and "exec" by its name. In the
  // second case "job_*" matches three tools and the deny pattern takes "job_kill" away again.
  const Case cases[] = {
      {{}, {"read", "job_list", "job_output", "job_kill"}},
      {{.allow = {"job_*"}, .deny = {"job_kill"}}, {"job_list", "job_output"}},
      {{.allow = {"read_image", "read"}, .deny = {}}, {"read"}},  // direct-only never
      {{.allow = {"*"}, .deny = {"*"}}, {}},                      // deny wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_of(reg.script_tools(c.filter)), c.expected);
  }

  // The set iterates "job_kill" before "read", so the expected result shows that the registry's
  // order decides. "nope" has no tool and is skipped.
  EXPECT_EQ(reg.scoped({"job_kill", "read", "nope"}).names(), (Names{"read", "job_kill"}));
  EXPECT_EQ(reg.scoped({"nope"}).size(), 0u);
}

TEST(ProjectLayerView, ExistingToolsWinCollisionsAndDisposersUndoTheLayer) {
  log::ScopedCapture capture;
  ToolRegistry base;
  auto builtin_read = fake("read");
  Disposer d = base.register_tool(builtin_read);
  // Two collisions of different kinds: "read" clashes with the base's tool, the second "mcp__p__a"
  // with the one the view itself has just added.
  ProjectLayerView view{{fake("read"), fake("mcp__p__a"), fake("mcp__p__a"), fake("mcp__p__b")}};

  auto [fork, disposers] = view.apply_to(base);
  EXPECT_EQ(fork.names(), (Names{"read", "mcp__p__a", "mcp__p__b"}));
  EXPECT_EQ(fork.get("read"), builtin_read);
  // Compares pointers, since both candidates have the same name; index 1 is the earlier of the
  // two.
  EXPECT_EQ(fork.get("mcp__p__a"), view.tools[1]);  // the first of a name wins
  EXPECT_EQ(base.names(), (Names{"read"}));
  std::vector<std::string> warned;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message, "project MCP tool collides with an existing tool -- not registered");
    warned.push_back(e.field("tool").value_or(""));
  }
  // One warning per tool left out, in the view's order.
  EXPECT_EQ(warned, (Names{"read", "mcp__p__a"}));

  // Only two of the four tools were registered, so two Disposers run here. They act on the fork
  // and leave the inherited "read" in place.
  disposers.clear();
  EXPECT_EQ(fork.names(), (Names{"read"}));

  auto [plain, none] = ProjectLayerView{}.apply_to(base);
  EXPECT_EQ(plain.names(), (Names{"read"}));
  EXPECT_TRUE(none.empty());
  // Even an empty view yields a separate table, so later registrations in the result cannot reach
  // the base.
  EXPECT_FALSE(plain.same_table(base));
}

}  // namespace
}  // namespace brelm::tools
