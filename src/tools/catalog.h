// The catalogue of the built-in tools' model-facing entries: name,
// description and JSON Schema of the arguments, exactly as the model is
// given them. Each entry is built once per process on first use (a
// thread-safe one-time initialiser) and every call returns an independent
// copy, so a caller may change its copy freely.
//
// The entries of "subagent" and "subagent_fork" are not fixed: those tools
// build them from the continuable-background flag.
#pragma once

#include <string_view>

#include "protocol/tool_spec.h"

namespace brelm::tools::catalog {

using protocol::ToolSpec;

// File, shell and web tools; present; job_list.
ToolSpec read();
ToolSpec read_image();
ToolSpec write();
ToolSpec edit();
ToolSpec glob();
ToolSpec grep();
ToolSpec bash();
ToolSpec web_fetch();
ToolSpec web_search();
ToolSpec present();
ToolSpec job_list();

// Goals, subagents, plan mode; job_kill.
ToolSpec create_goal();
ToolSpec update_goal();
ToolSpec list_agents();
ToolSpec send_message();
ToolSpec interrupt_agent();
ToolSpec exit_plan_mode();
ToolSpec job_kill();

// Skills, questions, get_goal, job_output, ralph, todo_write.
ToolSpec skill();
ToolSpec ask_user_question();
ToolSpec get_goal();
ToolSpec job_output();
ToolSpec ralph();
// The entry the todo store's flag selects: one todo in progress, or
// several when work runs in parallel.
ToolSpec todo_write(bool allow_parallel_in_progress);

}  // namespace brelm::tools::catalog
