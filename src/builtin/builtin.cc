/*
 * Turns a bundle of optional services into registered tools. Each block tests one service pointer,
 * builds the tools that work through it and collects their Disposers in a single vector, so the
 * sequence of blocks decides both the registry's order and the order of the returned handles.
 * Moving a block changes the list the model sees, which the tests compare name by name.
 */
#include "builtin/builtin.h"

#include "agent_tools/goals.h"
#include "agent_tools/present.h"
#include "agent_tools/question_tools.h"
#include "agent_tools/ralph.h"
#include "agent_tools/skill_tool.h"
#include "agent_tools/subagent_tools.h"
#include "agent_tools/todo.h"
#include "file_tools/file_tools.h"
#include "shell/shell_tool.h"
#include "tools/job_tools.h"
#include "web_tools/web_fetch_tool.h"
#include "web_tools/web_search_tool.h"

namespace brelm::builtin {

std::vector<Disposer> register_all(ToolRegistry& registry, const BuiltinServices& services) {
  std::vector<Disposer> out;
  // Registers one tool and keeps its Disposer; a handle that is dropped instead of stored would
  // not reach the caller.
  auto add = [&](std::shared_ptr<tools::Tool> tool) {
    out.push_back(registry.register_tool(std::move(tool)));
  };

  // The groups run in this fixed order: 1 file tools and present (fs), 2
  // read_image (fs + attachments), 3 bash (shell, with the job registry
  // when present), 4 web_fetch, 5 web_search, 6 ask_user_question and
  // exit_plan_mode (questions; the latter with plan_mode), 7 skill, 8 todo_write, 9 get_goal,
  // create_goal and update_goal, 10 the job tools, 11 the subagent tools
  // and ralph.
  if (services.fs) {
    // This helper registers several tools itself, so its handles are moved over one by one to keep
    // the order.
    for (Disposer& d : file_tools::register_file_tools(registry, services.fs)) out.push_back(std::move(d));
    add(std::make_shared<agent_tools::PresentTool>(services.fs));
    // Nested because read_image needs both services: attachments without fs registers nothing.
    if (services.attachments) {
      out.push_back(file_tools::register_read_image(registry, services.fs, services.attachments));
    }
  }
  // jobs may be null here; bash is registered all the same.
  if (services.shell) add(std::make_shared<shell::BashTool>(services.shell, services.jobs));
  if (services.web_fetch) add(std::make_shared<web_tools::WebFetchTool>(services.web_fetch));
  if (services.web_search) add(std::make_shared<web_tools::WebSearchTool>(services.web_search));
  if (services.questions) {
    add(std::make_shared<agent_tools::AskUserTool>(services.questions));
    // plan_mode is true by default but has no effect without questions.
    if (services.plan_mode) add(std::make_shared<agent_tools::ExitPlanModeTool>(services.questions));
  }
  if (services.skills) add(std::make_shared<agent_tools::SkillTool>(services.skills, services.blocking));
  if (services.todos) add(std::make_shared<agent_tools::TodoTool>(services.todos));
  if (services.goals) {
    add(std::make_shared<agent_tools::GetGoalTool>(services.goals));
    add(std::make_shared<agent_tools::CreateGoalTool>(services.goals));
    add(std::make_shared<agent_tools::UpdateGoalTool>(services.goals));
  }
  if (services.jobs) {
    add(std::make_shared<tools::JobListTool>(services.jobs));
    add(std::make_shared<tools::JobOutputTool>(services.jobs));
    add(std::make_shared<tools::JobKillTool>(services.jobs));
  }
  if (services.subagents) {
    const auto& spawner = services.subagents;
    add(std::make_shared<agent_tools::SubagentTool>(spawner, services.delegation, services.jobs));
    add(std::make_shared<agent_tools::SubagentForkTool>(spawner, services.delegation, services.jobs));
    add(std::make_shared<agent_tools::ListAgentsTool>(spawner));
    add(std::make_shared<agent_tools::SendMessageTool>(spawner));
    add(std::make_shared<agent_tools::InterruptAgentTool>(spawner));
    // Absent limits become a default-constructed RalphLimits.
    add(std::make_shared<agent_tools::RalphTool>(spawner, services.ralph_limits.value_or(RalphLimits{})));
  }
  return out;
}

}  // namespace brelm::builtin
