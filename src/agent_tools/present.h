// The present tool: the model names existing files as the deliverables of
// its work, so that the user is pointed at them. Nothing is copied: each
// path must exist (as the file backend resolves it under its access rules)
// and must not be a directory. The result shows every path exactly as the
// model wrote it.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "tools/fs_backend.h"

namespace brelm::agent_tools {

class PresentTool final : public AgentTool {
 public:
  static constexpr std::size_t kMaxFiles = 8;

  explicit PresentTool(std::shared_ptr<tools::FsBackend> fs)
      : AgentTool("present", {}), fs_(std::move(fs)) {}

  tools::ToolSpec spec() const override;
  // {presented: [path...], descriptions: [text...]}, in request order. The
  // paths are examined one after another; the first failure ends the call.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // One line per file: "Presented <path>" or "Presented <path>: <description>".
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::FsBackend> fs_;
};

}  // namespace brelm::agent_tools
