// What an earlier process left around a session made live again from its
// log: its background jobs (known to this process's registry again with
// the final text that process kept; those whose end was never recorded
// died with it) and the open turns of its child sessions that nobody drives now (a
// one-shot child's log would otherwise end in its turn for good). The
// session's own open turn is closed by session creation.
#include <algorithm>
#include <optional>
#include <string>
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

// A job as its log tells it: its latest start, and its end when recorded.
struct LoggedJob {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<session_log::SessionJobStatus> ended;
};

// The jobs of `log` (the latest kMaxKeptJobs starts), and its children.
void read_leftovers(const persistence::SessionLogStore& log, std::vector<LoggedJob>& jobs,
                    std::vector<std::string>& children) {
  log.read_entries([&](const std::vector<persistence::LogEntry>& entries) {
    for (const persistence::LogEntry& e : entries) {
      if (const auto* started = std::get_if<session_log::JobStarted>(&e.kind)) {
        std::erase_if(jobs, [&](const LoggedJob& j) { return j.id == started->job_id; });
        jobs.push_back(LoggedJob{started->job_id, started->kind, started->label, std::nullopt});
        if (jobs.size() > tools::kMaxKeptJobs) jobs.erase(jobs.begin());
      } else if (const auto* finished = std::get_if<session_log::JobFinished>(&e.kind)) {
        for (LoggedJob& j : jobs) {
          if (j.id == finished->job_id) j.ended = finished->status;
        }
      } else if (const auto* child = std::get_if<session_log::SubagentCatalog>(&e.kind)) {
        children.push_back(child->child_id);
      }
    }
  });
}

tools::JobStatus job_status_of(session_log::SessionJobStatus status) {
  switch (status) {
    case session_log::SessionJobStatus::kCompleted: return tools::JobStatus::kDone;
    case session_log::SessionJobStatus::kFailed: return tools::JobStatus::kFailed;
    default: return tools::JobStatus::kKilled;
  }
}

// The text of a job that died with its process, with what it kept.
std::string cut_job_text(const std::optional<std::string>& output) {
  std::string text(output ? kLeftoverJobWithOutputText : kLeftoverJobText);
  if (output) {
    text += '\n';
    text += *output;
  }
  return text;
}

// Makes the job registry answer about the jobs of the log that it does
// not know: those an earlier process ran. A job whose end the log lacks
// died with that process: its end is recorded (job_finished "cancelled")
// with the output it kept, which is then kept as its end.
asio::awaitable<void> close_jobs(persistence::SessionLogStore& log, const std::vector<LoggedJob>& logged,
                                 const std::shared_ptr<tools::JobRegistry>& jobs) {
  if (logged.empty()) co_return;
  const std::string owner = log_id_of(log);
  std::vector<tools::JobHandle> live;
  if (jobs) live = co_await jobs->list(owner);
  std::vector<std::pair<base::Uuid, std::string>> cut;
  for (const LoggedJob& j : logged) {
    const auto id = base::parse_uuid(j.id);
    const bool known_here =
        id && std::any_of(live.begin(), live.end(), [&](const tools::JobHandle& h) { return h.id == *id; });
    if (known_here) continue;  // the session was only evicted: the registry still has the job
    if (!j.ended) {
      (void)log.append_best_effort(session_log::JobFinished{j.id, session_log::SessionJobStatus::kCancelled});
    }
    if (!id || !jobs) continue;
    std::optional<std::string> text;
    if (j.ended) text = co_await jobs->ended_output(*id);
    if (!text) {
      // Cut by a crash (perhaps before an earlier resume settled it).
      std::optional<std::string> output = co_await jobs->left_output(*id);
      if (output || !j.ended) {
        text = cut_job_text(output);
        if (output) cut.emplace_back(*id, *text);
      } else {
        text = std::string(kEndedJobNotKeptText);
      }
    }
    const tools::JobStatus status = j.ended ? job_status_of(*j.ended) : tools::JobStatus::kKilled;
    jobs->record_ended(*id, job_kind_of(j.kind), j.label, owner, status, std::move(*text));
  }
  if (cut.empty()) co_return;
  // Kept as they are until the log holds the ends: a crash before that
  // finds the jobs open, and their output, again.
  co_await log.written();
  for (auto& [id, text] : cut) co_await jobs->settle_left_output(id, std::move(text));
}

}  // namespace

asio::awaitable<void> close_leftovers(std::shared_ptr<State> state, LogHandle log) {
  const std::shared_ptr<persistence::SessionLogFactory> factory = state->factory();
  const std::shared_ptr<tools::JobRegistry> jobs = state->job_registry();
  const actor::ActorRegistry registry = state->actors();
  std::vector<LogHandle> logs{std::move(log)};
  std::unordered_set<std::string> seen{log_id_of(*logs.front())};
  // The jobs whose end the logs hold are made known after what a dead
  // process left open is closed: the cut turns and jobs come first.
  std::vector<std::pair<std::size_t, std::vector<LoggedJob>>> ended;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    persistence::SessionLogStore& current = *logs[i];
    std::vector<LoggedJob> logged;
    std::vector<std::string> children;
    read_leftovers(current, logged, children);
    if (i > 0) {
      // A child that came alive meanwhile closes its own (its session's
      // creation does), and looks after its children.
      if (registry.key_of_log(log_id_of(current))) continue;
      (void)actor::close_cut_turn(current);
    }
    std::vector<LoggedJob> open;
    std::vector<LoggedJob> closed;
    for (LoggedJob& j : logged) (j.ended ? closed : open).push_back(std::move(j));
    co_await close_jobs(current, open, jobs);
    if (!closed.empty()) ended.emplace_back(i, std::move(closed));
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
  for (auto& [i, closed] : ended) co_await close_jobs(*logs[i], closed, jobs);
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
