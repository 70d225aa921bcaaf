// What a dead process left open around a session made live again from its
// log: background jobs whose end was never recorded (they died with it)
// and the open turns of its child sessions that nobody drives now (a
// one-shot child's log would otherwise end in its turn for good). The
// session's own open turn is closed by session creation.
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "actor/session.h"
#include "async/task.h"
#include "base/uuid.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "subagents/internal/leftovers.h"
#include "subagents/internal/state.h"
#include "tools/job_registry.h"

namespace brelm::subagents::internal {

namespace {


// Sessions looked at in one go at most: a parent, its children and
// theirs, as deep as delegation goes.
constexpr std::size_t kMaxLeftoverLogs = 256;

tools::JobKind job_kind_of(std::string_view kind) {
  if (kind == "pwsh") return tools::JobKind::kPwsh;
  if (kind == "code_cell") return tools::JobKind::kCodeCell;
  if (kind.starts_with("subagent")) return tools::JobKind::kSubagent;
  return tools::JobKind::kBash;
}

struct OpenJob {
  std::string id;
  std::string kind;
  std::string label;
};

// The jobs `log` started and never recorded the end of, and its children.
void read_leftovers(const persistence::SessionLogStore& log, std::vector<OpenJob>& jobs,
                    std::vector<std::string>& children) {
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    for (const persistence::LogEntry& e : entries) {
      if (const auto* started = std::get_if<session_log::JobStarted>(&e.kind)) {
        std::erase_if(jobs, [&](const OpenJob& j) { return j.id == started->job_id; });
        jobs.push_back(OpenJob{started->job_id, started->kind, started->label});
      } else if (const auto* finished = std::get_if<session_log::JobFinished>(&e.kind)) {
        std::erase_if(jobs, [&](const OpenJob& j) { return j.id == finished->job_id; });
      } else if (const auto* child = std::get_if<session_log::SubagentCatalog>(&e.kind)) {
        children.push_back(child->child_id);
      }
    }
  });
}

// Records the end of the jobs nobody runs any more, in the log and in the
// job registry.
asio::awaitable<void> close_jobs(persistence::SessionLogStore& log, const std::vector<OpenJob>& open,
                                 const std::shared_ptr<tools::JobRegistry>& jobs) {
  if (open.empty()) co_return;
  const std::string owner = log_id_of(log);
  std::vector<tools::JobHandle> live;
  if (jobs) live = co_await jobs->list(owner);
  for (const OpenJob& j : open) {
    const auto id = base::parse_uuid(j.id);
    const bool running_here =
        id && std::any_of(live.begin(), live.end(), [&](const tools::JobHandle& h) { return h.id == *id; });
    if (running_here) continue;  // the session was only evicted: the job goes on
    (void)log.append_best_effort(session_log::JobFinished{j.id, session_log::SessionJobStatus::kCancelled});
    if (id && jobs) {
      jobs->record_ended(*id, job_kind_of(j.kind), j.label, owner, std::string(kLeftoverJobText));
    }
  }
}

}  // namespace

asio::awaitable<void> close_leftovers(std::shared_ptr<State> state, LogHandle log) {
  const std::shared_ptr<persistence::SessionLogFactory> factory = state->factory();
  const std::shared_ptr<tools::JobRegistry> jobs = state->job_registry();
  const actor::ActorRegistry registry = state->actors();
  std::vector<LogHandle> logs{std::move(log)};
  std::unordered_set<std::string> seen{log_id_of(*logs.front())};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    persistence::SessionLogStore& current = *logs[i];
    std::vector<OpenJob> open;
    std::vector<std::string> children;
    read_leftovers(current, open, children);
    if (i > 0) {
      // A child that came alive meanwhile closes its own (its session's
      // creation does), and looks after its children.
      if (registry.key_of_log(log_id_of(current))) continue;
      (void)actor::close_cut_turn(current);
    }
    co_await close_jobs(current, open, jobs);
    if (!factory) continue;
    for (const std::string& id : children) {
      if (logs.size() >= kMaxLeftoverLogs || !seen.insert(id).second) continue;
      if (registry.key_of_log(id)) continue;  // live here: it drives its own log
      const auto uuid = base::parse_uuid(id);
      if (!uuid) continue;
      auto opened = co_await factory->open_log(*uuid);
      if (opened && *opened) logs.push_back(std::move(*opened));
    }
  }
  // The children's logs were opened for this alone.
  if (factory) {
    for (std::size_t i = 1; i < logs.size(); ++i) co_await factory->release_log(std::move(logs[i]));
  }
}

void install_resume_hook(const std::shared_ptr<State>& state, actor::ActorRegistry& registry) {
  std::weak_ptr<State> weak = state;
  registry.set_resume_hook([weak](const asio::any_io_executor& ex, const LogHandle& log) {
    if (std::shared_ptr<State> held = weak.lock()) async::spawn(ex, close_leftovers(held, log));
  });
}

}  // namespace brelm::subagents::internal
