/*
 * Passes each job event to the store first, then to the session's log, and last, for some finished
 * jobs, to the session itself as a message. The log and delivery helpers take the id a job
 * reports, turn it into the key the session is live under, and ask the registry for the handle
 * they need. They report failures as warnings only, so a lost record does not keep the notice from
 * being tried.
 */
#include "server/job_notice.h"

#include <fmt/format.h>

#include <mutex>

#include "async/task.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "server/session_uuid.h"
#include "session_log/entry.h"

namespace brelm::server {

namespace asio = boost::asio;
namespace sl = session_log;

namespace {

constexpr std::string_view kNoticeTarget = "server::job_notice";

// A killed job is logged as cancelled. kFailed leaves the switch and shares the last return with
// any value outside the enumerators, so the function always returns a status.
sl::SessionJobStatus log_status(tools::JobStatus status) {
  switch (status) {
    case tools::JobStatus::kRunning: return sl::SessionJobStatus::kRunning;
    case tools::JobStatus::kDone: return sl::SessionJobStatus::kCompleted;
    case tools::JobStatus::kKilled: return sl::SessionJobStatus::kCancelled;
    case tools::JobStatus::kFailed: break;
  }
  return sl::SessionJobStatus::kFailed;
}

// Appends a job record to the session's log, if the session is live.
void append_job_log_entry(const actor::ActorRegistry& registry, std::string_view session_id,
                          sl::LogEntryType record) {
  // When the lookup by log id finds nothing, the id is tried as a key itself; get_log then decides
  // whether the session is registered.
  const std::string key = live_session_key(registry, session_id).value_or(std::string(session_id));
  auto log = registry.get_log(key);
  if (!log) {
    BRELM_WARN(kNoticeTarget, "job log entry dropped: session not registered",
               {{"session", std::string(session_id)}});
    return;
  }
  auto appended = log->append_best_effort(std::move(record));
  if (!appended) {
    BRELM_WARN(kNoticeTarget, "job log entry append failed \u2014 durable job record dropped",
               {{"session", std::string(session_id)}, {"error", appended.error().message}});
  }
}

// Delivers one notice: a Steer while a turn runs, else a Submit.
asio::awaitable<void> job_notice_task(std::string text, std::string job_id, std::string session_id,
                                      actor::ActorRegistry registry) {
  // job_id is copied into the source, not moved, because the warnings below still name it.
  protocol::Message message =
      protocol::Message::create(protocol::Role::kUser, {protocol::message::ContentBlock::text(std::move(text))});
  message.source = protocol::source::MessageSource(protocol::source::JobNotice{job_id});
  const std::string key = live_session_key(registry, session_id).value_or(std::string(session_id));
  // A session without a status counts as idle here; the sender lookup below decides whether it can
  // be reached at all.
  bool running = false;
  if (auto status = registry.get_status(key)) {
    running = status->get() == protocol::status::Status::kRunning;
  }
  protocol::op::Op op;
  if (running) {
    op.value = protocol::op::Steer{std::move(message)};
  } else {
    std::vector<protocol::Message> messages;
    messages.push_back(std::move(message));
    op.value = protocol::op::Submit{std::move(messages), std::nullopt, std::nullopt};
  }
  auto sender = registry.get_op(key);
  if (!sender) {
    BRELM_WARN(kNoticeTarget, "job notice skipped: session not registered",
               {{"session", session_id}, {"job", job_id}});
    co_return;
  }
  auto sent = co_await sender->send(std::move(op));
  if (!sent) {
    BRELM_WARN(kNoticeTarget, "job notice dropped: session actor shut down",
               {{"session", session_id}, {"job", job_id}});
  }
}

}  // namespace

std::string job_notice_text(std::string_view job_id, std::string_view kind, std::string_view label,
                            std::string_view word) {
  return fmt::format(
      "background job {} ({}: {}) finished [status: {}]. Read its output with job_output.", job_id,
      kind, label, word);
}

JobNoticeSink::JobNoticeSink(std::shared_ptr<JobStore> store, asio::any_io_executor executor,
                             std::shared_ptr<const base::Clock> clock, bool notices)
    : store_sink_(std::move(store), std::move(clock)),
      executor_(std::move(executor)),
      notices_(notices) {}

void JobNoticeSink::set_registry(actor::ActorRegistry registry) {
  std::unique_lock lock(mu_);
  registry_ = std::move(registry);
}

// Returns a copy, so the lock is released before the caller writes logs or spawns tasks, and
// set_registry can swap the slot meanwhile.
std::optional<actor::ActorRegistry> JobNoticeSink::registry() const {
  std::shared_lock lock(mu_);
  return registry_;
}

void JobNoticeSink::on_started(std::string_view session_id, std::string_view job_id,
                               std::string_view kind, std::string_view label) {
  store_sink_.on_started(session_id, job_id, kind, label);
  auto registry = this->registry();
  if (!registry) return;
  append_job_log_entry(*registry, session_id,
                       sl::JobStarted{std::string(job_id), std::string(kind), std::string(label)});
}

void JobNoticeSink::on_finished(std::string_view session_id, std::string_view job_id,
                                tools::JobStatus status, std::optional<tools::JobText> text,
                                bool waited) {
  // The output text goes to the store alone; neither the log record nor the notice carries it, and
  // the notice points the model to job_output.
  store_sink_.on_finished(session_id, job_id, status, std::move(text), waited);
  auto registry = this->registry();
  if (registry) {
    append_job_log_entry(*registry, session_id, sl::JobFinished{std::string(job_id), log_status(status)});
  }
  const bool announced = status == tools::JobStatus::kDone || status == tools::JobStatus::kFailed;
  // These checks come after the store and log steps, so a killed or waited-on job is still
  // recorded.
  if (!announced || waited || !registry || !notices_) return;

  // Used when the store no longer holds the job: J6 is then announced as (job: J6).
  std::string kind = "job";
  std::string label(job_id);
  if (auto job = store_sink_.store()->get(job_id)) {
    kind = std::move(job->kind);
    label = std::move(job->label);
  }
  if (is_subagent_kind(kind)) return;
  std::string text_of_notice =
      job_notice_text(job_id, kind, label, status == tools::JobStatus::kDone ? "done" : "failed");
  // The task can outlive this call, so it owns copies of the ids, whose views may end with the
  // call, and takes over the local registry handle.
  async::spawn(executor_, job_notice_task(std::move(text_of_notice), std::string(job_id),
                                          std::string(session_id), std::move(*registry)));
}

}  // namespace brelm::server
