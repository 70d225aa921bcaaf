// What the server does when a background job starts or ends: the job store
// learns it, the owner session's log gets a durable record of it
// (job_started, job_finished), and a job that is done or failed, and that
// no caller waits on, is announced to its session with a short notice that
// the model reads:
//   "background job J1 (code_cell: build) finished [status: done]. Read its
//    output with job_output."
// A session with a running turn gets the notice as a Steer for that turn's
// next step; any other gets it as a Submit that starts a turn (or joins the
// next one). A Steer whose turn ended before it arrived starts a turn too:
// the actor starts one for job notices.
//
// Jobs report the id of their session's log (a UUID text); the session is
// found through the actor registry's lookup by log id, so a session that is
// live under another key (a client's own id) still gets its records and
// notices. Killed jobs, jobs a caller waits on and subagent runs get no
// notice; subagent runs are settled to their parent elsewhere. A sink
// made without notices (the headless run, whose one turn nobody extends)
// keeps the store and the log records and announces nothing.
//
// The sink exists before the actor registry: until set_registry(), only the
// store changes and records and notices are dropped without a word. No
// operation fails towards the tool layer; every failure is logged (target
// "server::job_notice") and the record or notice is lost:
//   "job log entry dropped: session not registered"       (session)
//   "job log entry append failed — durable job record dropped" (session, error)
//   "job notice skipped: session not registered"            (session, job)
//   "job notice dropped: session actor shut down"           (session, job)
//
// Thread-safety: on_started / on_finished run on the job tasks' threads,
// concurrently for different jobs; they never wait. For one job the order
// is fixed: store, then log record, then (for a notice) a delivery task of
// its own on the sink's executor, which may wait on a full operation
// channel. The registry slot is a reader-writer lock; the handle is copied
// out before any other work.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "actor/registry.h"
#include "server/job_store.h"
#include "tools/job_types.h"

namespace brelm::server {

// The notice text of a finished job; `word` is "done" or "failed".
std::string job_notice_text(std::string_view job_id, std::string_view kind, std::string_view label,
                            std::string_view word);

class JobNoticeSink final : public tools::JobStatusSink {
 public:
  // Delivery tasks run on `executor`; none with `notices` false.
  JobNoticeSink(std::shared_ptr<JobStore> store, boost::asio::any_io_executor executor,
                std::shared_ptr<const base::Clock> clock = base::real_clock(),
                bool notices = true);

  // Hands the sink the live sessions, replacing an earlier registry.
  void set_registry(actor::ActorRegistry registry);

  void on_started(std::string_view session_id, std::string_view job_id, std::string_view kind,
                  std::string_view label) override;
  void on_finished(std::string_view session_id, std::string_view job_id, tools::JobStatus status,
                   std::optional<tools::JobText> text, bool waited) override;

 private:
  std::optional<actor::ActorRegistry> registry() const;

  JobStoreSink store_sink_;
  boost::asio::any_io_executor executor_;
  bool notices_;
  mutable std::shared_mutex mu_;
  std::optional<actor::ActorRegistry> registry_;  // guarded by mu_
};

}  // namespace brelm::server
