// The delegation tools: the model hands a task to a child agent (a child
// session the spawner runs) and manages the children it started.
//
// `subagent` starts a child that sees only the prompt; `subagent_fork` one
// that starts from the calling conversation as the model had it when it
// called (the context's `messages`, the running turn's included). Either
// waits for the child's answer, or runs it in the background: in the
// continuable mode the spawner runs the child and a job of the job
// registry tracks its next answer (the child stays reachable by
// send_message, and its turns settle back to the caller); in the one-shot
// mode the job is the child's whole run. Both choices are
// fixed at construction (tools::DelegationModes): the mode of a background
// child, and whether a call that leaves `run_in_background` out runs in
// the background. The settings' default is continuable and background;
// the headless run waits by default.
//
// `list_agents`, `send_message` and `interrupt_agent` are thin layers over
// the spawner; who may address whom, and every refusal text, are the
// spawner's.
//
// None of these tools keeps state of its own: calls may run concurrently.
// The caller is named to the spawner by the context's session id.
#pragma once

#include <memory>

#include "agent_tools/agent_tool.h"
#include "tools/agent_services.h"

namespace brelm::tools {
class JobRegistry;  // job_registry.h
}

namespace brelm::agent_tools {

// What both delegation tools share; see SubagentTool and SubagentForkTool.
class DelegationTool : public AgentTool {
 public:
  tools::ToolSpec spec() const override { return spec_; }
  // Waited: {result, stop_reason}, and `agent_id` when the outcome names
  // the child; is_error exactly when the child's turn ended in error.
  // Continuable background: the spawner's notice with `agent_id`, and
  // `job_id` once a job tracks the child. One-shot background:
  // {background: true, job_id}.
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // "Background job started: <job_id>" for a one-shot background job,
  // else the result text.
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 protected:
  // `jobs` may be null: a one-shot background call then fails, and a
  // continuable child runs untracked.
  DelegationTool(std::string_view name, bool fork, std::shared_ptr<tools::SubagentSpawner> spawner,
                 tools::DelegationModes modes, std::shared_ptr<tools::JobRegistry> jobs);

 private:
  bool fork_;
  std::shared_ptr<tools::SubagentSpawner> spawner_;
  tools::DelegationModes modes_;
  std::shared_ptr<tools::JobRegistry> jobs_;
  tools::ToolSpec spec_;
};

class SubagentTool final : public DelegationTool {
 public:
  SubagentTool(std::shared_ptr<tools::SubagentSpawner> spawner, tools::DelegationModes modes,
               std::shared_ptr<tools::JobRegistry> jobs)
      : DelegationTool("subagent", false, std::move(spawner), modes, std::move(jobs)) {}
};

class SubagentForkTool final : public DelegationTool {
 public:
  SubagentForkTool(std::shared_ptr<tools::SubagentSpawner> spawner, tools::DelegationModes modes,
                   std::shared_ptr<tools::JobRegistry> jobs)
      : DelegationTool("subagent_fork", true, std::move(spawner), modes, std::move(jobs)) {}
};

// The caller's children, or its whole subtree with `scope` "descendants":
// {agents: [...], scope}.
class ListAgentsTool final : public AgentTool {
 public:
  explicit ListAgentsTool(std::shared_ptr<tools::SubagentSpawner> spawner);
  tools::ToolSpec spec() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  // One line per agent: "<id> [<status>] [<mode>] — <label>", with
  // " parent=<parent> depth=<depth>" before the dash in a descendants
  // listing; "(no subagents)" for none.
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::SubagentSpawner> spawner_;
};

// Delivers a message to a continuable direct child, or from such a child
// to its parent: {agent_id, delivered: true}.
class SendMessageTool final : public AgentTool {
 public:
  explicit SendMessageTool(std::shared_ptr<tools::SubagentSpawner> spawner);
  tools::ToolSpec spec() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::SubagentSpawner> spawner_;
};

// Asks a descendant to stop its current turn, without waiting for it:
// {agent_id, accepted: true}.
class InterruptAgentTool final : public AgentTool {
 public:
  explicit InterruptAgentTool(std::shared_ptr<tools::SubagentSpawner> spawner);
  tools::ToolSpec spec() const override;
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::SubagentSpawner> spawner_;
};

}  // namespace brelm::agent_tools
