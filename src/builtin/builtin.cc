#include "builtin/builtin.h"

#include "file_tools/file_tools.h"
#include "shell/shell_tool.h"
#include "tools/job_tools.h"
#include "web_tools/web_fetch_tool.h"
#include "web_tools/web_search_tool.h"

namespace brelm::builtin {

std::vector<Disposer> register_all(ToolRegistry& registry, const BuiltinServices& services) {
  std::vector<Disposer> out;
  auto add = [&](std::shared_ptr<tools::Tool> tool) {
    out.push_back(registry.register_tool(std::move(tool)));
  };

  // The groups run in this fixed order: 1 file tools (fs), 2 read_image (fs
  // + attachments), 3 bash (shell, with the job registry when present), 4
  // web_fetch, 5 web_search, 6 ask_user_question and exit_plan_mode
  // (questions), 7 skill, 8 todo_write, 9 get_goal, create_goal and
  // update_goal, 10 the job tools, 11 the subagent tools and ralph. Groups 6
  // to 9 and 11 come with the agent tools.
  if (services.fs) {
    for (Disposer& d : file_tools::register_file_tools(registry, services.fs)) out.push_back(std::move(d));
    if (services.attachments) {
      out.push_back(file_tools::register_read_image(registry, services.fs, services.attachments));
    }
  }
  if (services.shell) add(std::make_shared<shell::BashTool>(services.shell, services.jobs));
  if (services.web_fetch) add(std::make_shared<web_tools::WebFetchTool>(services.web_fetch));
  if (services.web_search) add(std::make_shared<web_tools::WebSearchTool>(services.web_search));
  if (services.jobs) {
    add(std::make_shared<tools::JobListTool>(services.jobs));
    add(std::make_shared<tools::JobOutputTool>(services.jobs));
    add(std::make_shared<tools::JobKillTool>(services.jobs));
  }
  return out;
}

}  // namespace brelm::builtin
