// The skill tool: the model loads a skill's full instructions by the name
// it read in the skill catalogue, and reads them in a <skill_content>
// block (render_skill_content, skills.h) with the skill's base directory.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::agent_tools {

class SkillTool final : public AgentTool {
 public:
  // The catalogue looks at the file system: with a pool the lookup runs
  // there, without one on the calling thread. `blocking` outlives the tool.
  SkillTool(std::shared_ptr<tools::SkillCatalogBackend> catalog, async::BlockingPool* blocking)
      : AgentTool("skill", {.parallel = true}), catalog_(std::move(catalog)), blocking_(blocking) {}

  tools::ToolSpec spec() const override;
  // {name, instructions, base_dir (only when the skill has one)}. The
  // workspace is the call's working directory, else the file backend's
  // root, else ".".
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::SkillCatalogBackend> catalog_;
  async::BlockingPool* blocking_;
};

}  // namespace brelm::agent_tools
