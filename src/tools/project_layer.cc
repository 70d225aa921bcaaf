/*
 * Layers a view's tools onto a fork of the base registry, collecting one Disposer per tool added.
 */
#include "tools/project_layer.h"

#include "log/log.h"

namespace brelm::tools {

std::pair<ToolRegistry, std::vector<Disposer>> ProjectLayerView::apply_to(
    const ToolRegistry& base) const {
  ToolRegistry fork = base.fork();
  std::vector<Disposer> disposers;
  for (const std::shared_ptr<Tool>& tool : tools) {
    std::string_view name = tool->name();
    // Looks in the fork, so tools added earlier in this loop count too; register_tool would
    // replace the entry.
    if (fork.get(name)) {
      BRELM_WARN("tools::seam::project_mcp",
                 "project MCP tool collides with an existing tool -- not registered",
                 {{"tool", name}});
      continue;
    }
    disposers.push_back(fork.register_tool(tool));
  }
  return {std::move(fork), std::move(disposers)};
}

}  // namespace brelm::tools
