/*
 * Turns the model's JSON tool calls into requests on a shared SubagentSpawner, and the answers
 * back into JSON plus a short text. A delegation call checks its arguments, picks waiting or
 * background from the flag and the configured modes, and then either awaits the lazy child run
 * itself or hands that run, still unstarted, to a job. The listing, messaging and interrupt calls
 * check their arguments, await one spawner operation under the caller's session text and wrap the
 * result. Refusals from the spawner become tool errors, while rendering reads just the output JSON
 * and so needs neither spawner nor jobs.
 */
#include "agent_tools/subagent_tools.h"

#include <utility>

#include "agent_tools/internal/chars.h"
#include "agent_tools/internal/subagent_jobs.h"
#include "tools/catalog.h"
#include "tools/job_registry.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::ToolError;

// Limit passed to first_chars when a one-shot background call has no usable description and its
// label must come from the prompt, which can be of any length.
constexpr std::size_t kLabelChars = 80;

// An empty description leaves the key out altogether instead of publishing an empty string; the
// fork tool's `prompt` property relies on this.
Value string_prop(std::string_view description) {
  Object o{{"type", Value("string")}};
  if (!description.empty()) o.insert_or_assign("description", Value(description));
  return Value(std::move(o));
}

// Both texts start with a space because delegation_spec appends them straight after the full stop
// of the first sentence. The SubagentSpec test matches phrases in them, so a change of wording
// here may need one there.
constexpr std::string_view kWaitsByDefault =
    " This call waits for the result by default; run_in_background: true runs it as a background "
    "job (collect with job_output, stop with job_kill). The background child is one-shot -- its "
    "result is collected via job_output, not continued via send_message.";
// Must not contain the word "job": the spec test rejects it for this mode, where the result is
// promised as a message.
constexpr std::string_view kWaitsByDefaultContinuable =
    " This call waits for the result by default; run_in_background: true returns at once and "
    "the child keeps working: its result comes back to you as a message when its turn ends "
    "(list_agents, send_message and interrupt_agent reach it meanwhile).";

// Builds the schema from the same modes that handle() consults, so the advertised default and the
// behaviour agree. With background_by_default false and continuable true, the description gets
// kWaitsByDefaultContinuable and the flag's text starts with "Default false"; with
// background_by_default true, the flag's text is "Default true." whatever continuable says.
tools::ToolSpec delegation_spec(std::string_view name, bool fork, tools::DelegationModes modes) {
  std::string description =
      fork ? "Delegate a task to a subagent that inherits this conversation's context (the "
             "conversation so far)."
           : "Delegate a self-contained task to a subagent (fresh context, no parent "
             "conversation).";
  const bool background_default = modes.background_by_default;
  if (background_default) {
    // The fork description says nothing here; its reader learns the default from the
    // run_in_background property below.
    if (!fork) description += " Runs in background by default.";
  } else {
    description += modes.continuable ? kWaitsByDefaultContinuable : kWaitsByDefault;
  }
  Object properties{
      {"prompt", string_prop(fork ? "" : "The complete task for the subagent.")},
      {"description", string_prop("A short (3-5 word) label for display in list_agents.")},
      {"run_in_background",
       Value(Object{{"type", Value("boolean")},
                    {"description",
                     Value(background_default ? "Default true."
                           : modes.continuable
                               ? "Default false -- this call waits for the result. true returns "
                                 "at once while the child keeps working; its result comes back "
                                 "to you as a message when its turn ends."
                               : "Default false -- this call waits for the result. true wraps "
                                 "the run as a background job and returns its id immediately.")}})},
  };
  // `prompt` alone is required, since handle() has a fallback for a missing description and for a
  // missing flag.
  Value parameters(Object{{"type", Value("object")},
                          {"properties", Value(std::move(properties))},
                          {"required", Value(json::Array{Value("prompt")})}});
  return tools::ToolSpec{std::string(name), std::move(description), std::move(parameters)};
}

// Spawns or forks a child; lazy, and owns everything it needs, so that it
// can wait unstarted inside a job's body.
internal::ChildRun delegate(std::shared_ptr<tools::SubagentSpawner> spawner, bool fork,
                            std::string prompt, std::optional<std::string> description,
                            bool continuable,
                            std::shared_ptr<const std::vector<protocol::Message>> messages,
                            std::optional<std::string> parent) {
  // The seeds are copied because the message list is shared and const, while fork() is given a
  // vector of its own. A null list gives an empty seed vector, not an error.
  if (fork) {
    std::vector<protocol::Message> seeds;
    if (messages) seeds = *messages;
    tools::SpawnerResult<tools::SubagentOutcome> forked =
        co_await spawner->fork(std::move(prompt), std::move(description), continuable,
                               std::move(seeds), std::move(parent));
    co_return forked;
  }
  // `messages` plays no part on this path; handle() passes null for a child that is not a fork.
  tools::SpawnerResult<tools::SubagentOutcome> spawned = co_await spawner->spawn(
      std::move(prompt), std::move(description), continuable, std::move(parent));
  co_return spawned;
}

// Treats a missing key and a value of another type alike, so {"prompt": 5} reads as no prompt at
// all. An empty string is still a value and is returned. The result is a copy, so callers can move
// it on without touching the arguments.
std::optional<std::string> string_arg(const Value& arguments, std::string_view key) {
  const Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// `prefix` followed by the result's string `key`, or by nothing.
std::string with_member(std::string_view prefix, const Value& result, std::string_view key) {
  std::string out(prefix);
  if (const Value* v = result.find(key); v && v->is_string()) out += v->as_string();
  return out;
}

}  // namespace

// ---- subagent and subagent_fork ------------------------------------------------------------

DelegationTool::DelegationTool(std::string_view name, bool fork,
                               std::shared_ptr<tools::SubagentSpawner> spawner,
                               tools::DelegationModes modes, std::shared_ptr<tools::JobRegistry> jobs)
    : AgentTool(name, {.parallel = true, .long_running = true}),
      fork_(fork),
      spawner_(std::move(spawner)),
      modes_(modes),
      jobs_(std::move(jobs)),
      spec_(delegation_spec(name, fork, modes)) {}

asio::awaitable<tools::ToolResult> DelegationTool::handle(const json::Value& arguments,
                                                          const tools::ToolContext& context) {
  const std::string tool(name());
  std::optional<std::string> prompt = string_arg(arguments, "prompt");
  if (!prompt) co_return base::Fail(ToolError::failed(tool, "prompt is required"));
  std::optional<std::string> description = string_arg(arguments, "description");
  // A flag that is not a boolean is ignored, not refused: "yes" leaves the configured default in
  // force.
  const Value* background_arg = arguments.find("run_in_background");
  const bool background = background_arg && background_arg->is_bool() ? background_arg->as_bool()
                                                                       : modes_.background_by_default;
  std::optional<std::string> parent = context.session_text();
  // Holding the shared pointer keeps the conversation alive for a fork that may start later,
  // inside a job.
  std::shared_ptr<const std::vector<protocol::Message>> messages = fork_ ? context.messages : nullptr;

  // Handled first and always returning, so that below this block a true `background` implies the
  // continuable mode.
  if (background && !modes_.continuable) {
    // The label is copied out before the moves below empty the prompt and the description. An
    // empty description counts as none, so "" falls back to the start of the prompt.
    std::string label = description && !description->empty()
                            ? *description
                            : std::string(internal::first_chars(*prompt, kLabelChars));
    // This call starts nothing: the coroutine is lazy and holds its arguments by value, so it can
    // be handed over and begin inside the job.
    internal::ChildRun child = delegate(spawner_, fork_, std::move(*prompt), std::move(description),
                                        false, std::move(messages), std::move(parent));
    std::string kind = fork_ ? "subagent-fork-one-shot" : "subagent-one-shot";
    // If no job can be made the call ends in an error; it does not fall back to waiting for the
    // child.
    base::Result<tools::JobId, std::string> job = co_await internal::spawn_oneshot_job(
        jobs_, std::move(label), context, std::move(kind), std::move(child));
    if (!job) co_return base::Fail(ToolError::failed(tool, std::move(job).error()));
    co_return tools::ToolOutput{
        Value(Object{{"background", Value(true)}, {"job_id", Value(job->to_string())}}), false};
  }

  // Taken before `description` is moved away. It is set exactly when `background` is true, which
  // is also the condition under which it is dereferenced further down.
  std::optional<std::string> label;
  if (background) label = description.value_or(fork_ ? "subagent-fork" : "subagent");
  // `background` doubles as the continuable argument: a background call that gets here is in the
  // continuable mode, while a waited child is started as non-continuable even if the mode is
  // continuable.
  tools::SpawnerResult<tools::SubagentOutcome> outcome =
      co_await delegate(spawner_, fork_, std::move(*prompt), std::move(description), background,
                        std::move(messages), std::move(parent));
  // Two kinds of failure stay apart: a refusal by the spawner is a tool error without output,
  // while a child that ended in kError still returns its result text, in an output marked as an
  // error.
  if (!outcome) co_return base::Fail(ToolError::failed(tool, std::move(outcome).error()));
  const bool failed = outcome->stop_reason == tools::SubagentStopReason::kError;
  Object result{{"result", Value(std::move(outcome->result))},
                {"stop_reason", Value(tools::stop_reason_text(outcome->stop_reason))}};
  if (outcome->agent_id) {
    result.insert_or_assign("agent_id", Value(*outcome->agent_id));
    if (background) {
      std::string kind = fork_ ? "subagent_fork" : "subagent";
      // Tracking is optional: when no job id comes back the call still succeeds, with `agent_id`
      // but without `job_id`.
      std::optional<tools::JobId> job = co_await internal::register_bg_subagent_job(
          spawner_, jobs_, context, *outcome->agent_id, std::move(*label), std::move(kind));
      if (job) result.insert_or_assign("job_id", Value(job->to_string()));
    }
  }
  co_return tools::ToolOutput{Value(std::move(result)), failed};
}

// Decides by the `background` member, which handle() sets for one-shot jobs alone. A continuable
// start lacks it, so its `result` text is shown even when a `job_id` is present.
std::string DelegationTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value& result = output.content;
  if (const Value* b = result.find("background"); b && b->is_bool() && b->as_bool()) {
    return with_member("Background job started: ", result, "job_id");
  }
  return with_member("", result, "result");
}

// ---- list_agents ---------------------------------------------------------------------------

namespace {

// An unknown parent or depth keeps its key with an empty Value, whereas a missing last_result
// leaves the key out. ListAgentsTool::render therefore checks the type of the first two, not just
// their presence.
Value agent_row(tools::AgentInfo info) {
  Object row{{"id", Value(std::move(info.id))},
             {"status", Value(info.inactive ? "inactive" : "running")},
             {"mode", Value(info.continuable ? "continuable" : "one-shot")},
             {"label", Value(std::move(info.label))},
             {"parent", info.parent ? Value(std::move(*info.parent)) : Value()},
             {"depth", info.depth ? Value(*info.depth) : Value()}};
  if (info.last_result) row.insert_or_assign("last_result", Value(std::move(*info.last_result)));
  return Value(std::move(row));
}

}  // namespace

// Marked parallel, as interrupt_agent is; send_message leaves that flag at its default.
ListAgentsTool::ListAgentsTool(std::shared_ptr<tools::SubagentSpawner> spawner)
    : AgentTool("list_agents", {.parallel = true, .exposure = tools::CodeModeExposure::kScriptOnly}),
      spawner_(std::move(spawner)) {}

tools::ToolSpec ListAgentsTool::spec() const { return tools::catalog::list_agents(); }

asio::awaitable<tools::ToolResult> ListAgentsTool::handle(const json::Value& arguments,
                                                          const tools::ToolContext& context) {
  // Anything but the exact string "descendants", including a missing or non-string scope, means
  // children. The answer names the scope that was really used, and render() goes by that.
  const bool descendants = string_arg(arguments, "scope") == "descendants";
  const tools::AgentListScope scope =
      descendants ? tools::AgentListScope::kDescendants : tools::AgentListScope::kChildren;
  tools::SpawnerResult<std::vector<tools::AgentInfo>> listed =
      co_await spawner_->list(scope, context.session_text());
  if (!listed) co_return base::Fail(ToolError::failed("list_agents", std::move(listed).error()));
  json::Array agents;
  agents.reserve(listed->size());
  // The rows take over the strings held in `listed`, which is not read again after this loop.
  for (tools::AgentInfo& info : *listed) agents.push_back(agent_row(std::move(info)));
  co_return tools::ToolOutput{
      Value(Object{{"agents", Value(std::move(agents))},
                   {"scope", Value(descendants ? "descendants" : "children")}}),
      false};
}

std::string ListAgentsTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value* agents = output.content.find("agents");
  if (agents == nullptr || !agents->is_array() || agents->as_array().empty()) return "(no subagents)";
  const Value* scope = output.content.find("scope");
  const bool descendants = scope && scope->is_string() && scope->as_string() == "descendants";
  std::string out;
  for (const Value& row : agents->as_array()) {
    // Testing `out` works as a separator check because a row always adds some text, at least its
    // brackets, even when it has no id.
    if (!out.empty()) out.push_back('\n');
    out += with_member("", row, "id");
    out += with_member(" [", row, "status") + "]";
    out += with_member(" [", row, "mode") + "]";
    const Value* depth = row.find("depth");
    // The parent is shown together with an unsigned depth or not at all: depth 2 with a null
    // parent gives " parent=? depth=2", while a null or negative depth drops both parts.
    if (descendants && depth && depth->is_u64()) {
      const Value* parent = row.find("parent");
      out += " parent=";
      out += parent && parent->is_string() ? parent->as_string() : std::string("?");
      out += " depth=" + std::to_string(depth->as_u64());
    }
    // The dash is written even when the label is missing, so such a line ends in a space.
    out += with_member(" \u2014 ", row, "label");
  }
  return out;
}

// ---- send_message --------------------------------------------------------------------------

SendMessageTool::SendMessageTool(std::shared_ptr<tools::SubagentSpawner> spawner)
    : AgentTool("send_message", {.exposure = tools::CodeModeExposure::kScriptOnly}),
      spawner_(std::move(spawner)) {}

tools::ToolSpec SendMessageTool::spec() const { return tools::catalog::send_message(); }

asio::awaitable<tools::ToolResult> SendMessageTool::handle(const json::Value& arguments,
                                                           const tools::ToolContext& context) {
  // Checked before `message`, so a call that lacks both is told about agent_id.
  std::optional<std::string> agent_id = string_arg(arguments, "agent_id");
  if (!agent_id) co_return base::Fail(ToolError::failed("send_message", "agent_id is required"));
  std::optional<std::string> message = string_arg(arguments, "message");
  if (!message) co_return base::Fail(ToolError::failed("send_message", "message is required"));
  // The message is given away, but the id is passed without a move because the answer below
  // repeats it.
  tools::SpawnerResult<void> sent =
      co_await spawner_->send_message(context.session_text(), *agent_id, std::move(*message));
  if (!sent) co_return base::Fail(ToolError::failed("send_message", std::move(sent).error()));
  co_return tools::ToolOutput{
      Value(Object{{"agent_id", Value(std::move(*agent_id))}, {"delivered", Value(true)}}), false};
}

std::string SendMessageTool::render(const json::Value&, const tools::ToolOutput& output) const {
  return with_member("message delivered to agent ", output.content, "agent_id");
}

// ---- interrupt_agent -----------------------------------------------------------------------

InterruptAgentTool::InterruptAgentTool(std::shared_ptr<tools::SubagentSpawner> spawner)
    : AgentTool("interrupt_agent",
                {.parallel = true, .exposure = tools::CodeModeExposure::kScriptOnly}),
      spawner_(std::move(spawner)) {}

tools::ToolSpec InterruptAgentTool::spec() const { return tools::catalog::interrupt_agent(); }

asio::awaitable<tools::ToolResult> InterruptAgentTool::handle(const json::Value& arguments,
                                                              const tools::ToolContext& context) {
  std::optional<std::string> agent_id = string_arg(arguments, "agent_id");
  if (!agent_id) co_return base::Fail(ToolError::failed("interrupt_agent", "agent_id is required"));
  // Success means that the spawner took the request, not that the child's turn has already
  // stopped. The id is not moved here, since the answer needs it.
  tools::SpawnerResult<void> accepted = co_await spawner_->interrupt(context.session_text(), *agent_id);
  if (!accepted) co_return base::Fail(ToolError::failed("interrupt_agent", std::move(accepted).error()));
  co_return tools::ToolOutput{
      Value(Object{{"agent_id", Value(std::move(*agent_id))}, {"accepted", Value(true)}}), false};
}

std::string InterruptAgentTool::render(const json::Value&, const tools::ToolOutput& output) const {
  return with_member("interrupt requested for agent ", output.content, "agent_id");
}

}  // namespace brelm::agent_tools
