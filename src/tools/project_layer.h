// Project-scope MCP tools: the tools of the MCP servers a workspace
// declares (and the user approved) are visible only to sessions working in
// that workspace. Each session gets a fork of the base registry with its
// workspace's project tools added; the base registry never holds them.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "tools/registry.h"

namespace brelm::tools {

// The project-scope tools of one workspace, in order; empty when the
// workspace has none.
struct ProjectLayerView {
  std::vector<std::shared_ptr<Tool>> tools;

  // A fork of `base` with the view's tools added, and their Disposers
  // (dropping them removes the tools from the fork again). A tool whose
  // name is already present is left out with a warning: the existing tool
  // always wins, and within one view the first of a name wins. `base` is
  // not changed.
  std::pair<ToolRegistry, std::vector<Disposer>> apply_to(const ToolRegistry& base) const;
};

// Where the framework asks for a workspace's project tools (the MCP
// client's hub of project-scope servers). Thread-safe.
class ProjectToolSource {
 public:
  virtual ~ProjectToolSource() = default;
  virtual ProjectLayerView session_layer(const std::filesystem::path& workspace) = 0;
};

// A source without project servers: every view is empty.
class EmptyProjectToolSource final : public ProjectToolSource {
 public:
  ProjectLayerView session_layer(const std::filesystem::path&) override { return {}; }
};

}  // namespace brelm::tools
