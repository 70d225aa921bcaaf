#include "tools/builtin.h"

#include "tools/job_tools.h"

namespace brelm::tools::builtin {

std::vector<Disposer> register_all(ToolRegistry& registry, const BuiltinServices& services) {
  std::vector<Disposer> out;
  auto add = [&](std::shared_ptr<Tool> tool) { out.push_back(registry.register_tool(std::move(tool))); };

  // The groups run in this fixed order; each tool issue adds its group at
  // its place: 1 file tools (fs), 2 read_image (fs + attachments), 3 bash
  // (shell, with the job registry when present), 4 web_fetch, 5 web_search,
  // 6 ask_user_question and exit_plan_mode (questions), 7 skill, 8
  // todo_write, 9 get_goal, create_goal and update_goal, 10 the job tools,
  // 11 the subagent tools and ralph.
  if (services.jobs) {
    add(std::make_shared<JobListTool>(services.jobs));
    add(std::make_shared<JobOutputTool>(services.jobs));
    add(std::make_shared<JobKillTool>(services.jobs));
  }
  return out;
}

}  // namespace brelm::tools::builtin
