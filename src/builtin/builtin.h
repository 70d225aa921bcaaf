// Registration of the built-in tools: fills the process-wide registry once
// at start-up. It sits above the tool components (file, shell, web), which
// the tool framework itself must not know. A tool is registered only when the service it works through
// is present, so one routine serves every composition of the program. The
// order of registration is the order in which the model is offered the
// tools.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tools/agent_services.h"
#include "tools/fs_backend.h"
#include "tools/shell_backend.h"
#include "tools/web_fetch_backend.h"
#include "tools/web_search_backend.h"
#include "tools/job_registry.h"
#include "tools/registry.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::builtin {

using tools::AttachmentStore;
using tools::Disposer;
using tools::FsBackend;
using tools::GoalStore;
using tools::JobRegistry;
using tools::RalphLimits;
using tools::ShellBackend;
using tools::SkillCatalogBackend;
using tools::SubagentSpawner;
using tools::TodoStore;
using tools::ToolRegistry;
using tools::UserQuestionSink;
using tools::WebFetchBackend;
using tools::WebSearchBackend;

// The services the composition has; absent entries skip their tools.
struct BuiltinServices {
  std::shared_ptr<FsBackend> fs;
  std::shared_ptr<AttachmentStore> attachments;
  std::shared_ptr<ShellBackend> shell;
  std::shared_ptr<WebFetchBackend> web_fetch;
  std::shared_ptr<WebSearchBackend> web_search;
  std::shared_ptr<JobRegistry> jobs;
  std::shared_ptr<UserQuestionSink> questions;
  std::shared_ptr<SkillCatalogBackend> skills;
  std::shared_ptr<SubagentSpawner> subagents;
  std::shared_ptr<TodoStore> todos;
  std::shared_ptr<GoalStore> goals;
  std::optional<RalphLimits> ralph_limits;  // absent: the built-in limits
  // How the delegation tools run a background child, and whether they do
  // by default.
  tools::DelegationModes delegation;
  // Whether sessions can be switched into plan mode (not in a headless
  // run): exit_plan_mode is registered only then.
  bool plan_mode = true;
  // Where the skill tool runs its catalogue lookups; null: on the calling
  // thread. Outlives the tools.
  async::BlockingPool* blocking = nullptr;
};

// Registers the tools of every present service, group by group: file
// tools and present; read_image; bash; web_fetch; web_search; questions;
// skill; todo_write; goal tools; job tools; subagent tools. Returns the Disposers
// in registration order; keep them for as long as the tools should stay.
std::vector<Disposer> register_all(ToolRegistry& registry, const BuiltinServices& services);

}  // namespace brelm::builtin
