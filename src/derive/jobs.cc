#include "derive/jobs.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "derive/projections.h"

namespace brelm::derive {

std::vector<JobRecord> derive_jobs(Records records) {
  namespace sl = session_log;
  // Every start is kept in order; a restart retires the earlier record of
  // its id, so each id has at most one live record, found through `live`.
  std::vector<JobRecord> started;
  std::vector<bool> retired;
  std::unordered_map<std::string_view, size_t> live;
  for (const sl::LogEntry& e : records) {
    if (const auto* s = std::get_if<sl::JobStarted>(&e.kind)) {
      auto [it, inserted] = live.try_emplace(s->job_id, started.size());
      if (!inserted) {
        retired[it->second] = true;
        it->second = started.size();
      }
      started.push_back({s->job_id, s->kind, s->label, sl::SessionJobStatus::kRunning,
                         record_time_ms(e), std::nullopt});
      retired.push_back(false);
    } else if (const auto* f = std::get_if<sl::JobFinished>(&e.kind)) {
      auto it = live.find(f->job_id);
      if (it == live.end()) continue;
      JobRecord& job = started[it->second];
      job.status = f->status;
      job.finished_at_ms = record_time_ms(e);
    }
  }
  // Trimmed once, after the walk: until then a finish always finds its job.
  std::vector<JobRecord> out;
  for (size_t i = started.size(); i-- > 0 && out.size() < kMaxReportedJobs;) {
    if (!retired[i]) out.push_back(std::move(started[i]));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace brelm::derive
