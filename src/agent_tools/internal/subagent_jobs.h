// Background subagents as jobs of the job registry, so that the model can
// follow them with the job tools and the session is told when they end.
//
// A one-shot job is the child's whole run: the job's body runs the child
// and hands its answer to the registry. A continuable job only tracks a
// child the spawner already runs in the background: its body waits for the
// end of the child's current turn, and the child stays reachable by
// send_message.
//
// Both report their start and end to the context's job status sink, when
// the context has one and names its session. A job killed before its child
// answered reports Killed from its body's cleanup; a continuable job's
// cleanup also asks the spawner (from a task of its own) to interrupt the
// child. A job the registry refuses never runs its body: a one-shot child
// is never started.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "tools/agent_services.h"
#include "tools/job_types.h"

namespace brelm::tools {
class JobRegistry;  // job_registry.h
struct ToolContext;  // tool.h
}  // namespace brelm::tools

namespace brelm::agent_tools::internal {

namespace asio = boost::asio;

// A one-shot child's run, not yet started: it starts when first awaited,
// and dropping it while it waits stops the child.
using ChildRun = asio::awaitable<tools::SpawnerResult<tools::SubagentOutcome>>;

inline constexpr std::string_view kNoJobRegistry =
    "background subagent requires a JobRegistry -- not wired in this composition";

// Registers a job (kind Subagent, `label` as it is) whose body runs
// `child`: the new job's id, or the registry's refusal (or kNoJobRegistry
// when `jobs` is null) with `child` dropped unstarted. The job fails
// (error flag set) unless the child's turn completed. `kind` is the
// starter's name for the job, reported to the sink.
asio::awaitable<base::Result<tools::JobId, std::string>> spawn_oneshot_job(
    std::shared_ptr<tools::JobRegistry> jobs, std::string label, const tools::ToolContext& context,
    std::string kind, ChildRun child);

// Registers a job (kind Subagent, labelled "<kind>: <label>") that waits
// for the end of the turn of `agent_id`, a continuable child already
// running, and notes the job with the spawner. Nothing when `jobs` is null
// or the registry refuses (a warning is logged); the child runs on
// untracked either way. The job fails when the child's turn ended in error
// or could not be awaited.
asio::awaitable<std::optional<tools::JobId>> register_bg_subagent_job(
    std::shared_ptr<tools::SubagentSpawner> spawner, std::shared_ptr<tools::JobRegistry> jobs,
    const tools::ToolContext& context, std::string agent_id, std::string label, std::string kind);

}  // namespace brelm::agent_tools::internal
