/*
 * Turns two successive readings of the process table into one sample of CPU and memory use.
 * sample() refreshes the table, walks the parent links down from the process's own pid, and sets
 * each CPU time against the one stored in previous_ under the same pid and start time. It then
 * replaces previous_ and tells the table which stat files to hold for the next round, so each call
 * builds on the one before.
 */
#include "telemetry/sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/time_format.h"
#include "base/utf8.h"

namespace brelm::telemetry {

namespace {

double round_to_tenth(double v) { return std::round(v * 10.0) / 10.0; }

std::string_view without_exe(std::string_view name) {
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.remove_suffix(4);
  return name;
}

}  // namespace

double cpu_percent(std::uint64_t cpu_time_ms, std::optional<std::uint64_t> previous_ms,
                   std::int64_t age_ms, std::uint64_t interval_ms) {
  std::uint64_t delta = cpu_time_ms;
  std::uint64_t window = interval_ms;
  if (previous_ms) {
    // A CPU time below the previous one counts as no use; the unsigned subtraction would wrap to a
    // huge number.
    delta = cpu_time_ms >= *previous_ms ? cpu_time_ms - *previous_ms : 0;
  } else {
    // Raised to 1 before the cast: a negative age would turn into a huge unsigned one, and the
    // whole interval would be taken as the window.
    const auto age = static_cast<std::uint64_t>(std::max<std::int64_t>(age_ms, 1));
    window = std::min(age, interval_ms);
  }
  if (window == 0) return 0;
  return round_to_tenth(static_cast<double>(delta) * 100.0 / static_cast<double>(window));
}

std::size_t Sampler::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(k.start) << 22) ^ k.pid);
}

Sampler::Sampler(std::uint32_t own_pid, ProgramLabel label, std::shared_ptr<const base::Clock> clock,
                 ProcessTable table)
    : own_pid_(own_pid),
      label_(std::move(label)),
      clock_(std::move(clock)),
      table_(std::move(table)),
      previous_at_(clock_->steady_now()) {
  sample();
}

ProcessSample Sampler::sample() {
  table_.refresh();
  ProcessSample out;
  const base::SteadyTime at = clock_->steady_now();
  out.interval_ms = at > previous_at_ ? static_cast<std::uint64_t>(
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                at - previous_at_)
                                                .count())
                                      : 0;
  previous_at_ = at;
  const std::int64_t now = std::max<std::int64_t>(base::unix_seconds(clock_->now()), 0);

  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_of;
  for (const ProcessInfo& p : table_.processes()) {
    if (p.parent_pid != 0) children_of[p.parent_pid].push_back(p.pid);
  }
  std::vector<std::uint32_t> descendants;
  std::vector<std::uint32_t> stack{own_pid_};
  // The table is read one process at a time, so its parent links may not agree and could form a
  // loop. Visiting each pid once ends the walk and keeps own_pid_ from becoming its own
  // descendant.
  std::unordered_set<std::uint32_t> visited{own_pid_};
  while (!stack.empty()) {
    const std::uint32_t pid = stack.back();
    stack.pop_back();
    const auto it = children_of.find(pid);
    if (it == children_of.end()) continue;
    for (const std::uint32_t child : it->second) {
      if (!visited.insert(child).second) continue;
      descendants.push_back(child);
      stack.push_back(child);
    }
  }

  CpuTimes next;
  next.reserve(descendants.size() + 1);
  // Also records the CPU time for the next sample, so it must run for each process reported.
  // Processes that ended don't get into `next` and so are forgotten.
  auto percent_of = [&](const ProcessInfo& p) {
    const Key key{p.pid, p.start_time};
    std::optional<std::uint64_t> previous;
    if (const auto it = previous_.find(key); it != previous_.end()) previous = it->second;
    next[key] = p.cpu_time_ms;
    return cpu_percent(p.cpu_time_ms, previous, (now - p.start_time) * 1000, out.interval_ms);
  };

  if (const ProcessInfo* own = table_.find(own_pid_)) {
    out.main = ProcessUsage{own->pid, own->cpu_time_ms, percent_of(*own), own->memory_bytes};
  }
  out.children.reserve(descendants.size());
  for (const std::uint32_t pid : descendants) {
    const ProcessInfo* p = table_.find(pid);
    if (p == nullptr) continue;
    ChildUsage child;
    child.pid = p->pid;
    child.parent_pid = p->parent_pid;
    child.program = label_(without_exe(base::utf8_lossy(p->name)));
    child.started_at = base::format_rfc3339(
        base::WallTime(std::chrono::seconds(std::max<std::int64_t>(p->start_time, 0))));
    child.cpu_time_ms = p->cpu_time_ms;
    child.cpu_percent = percent_of(*p);
    child.memory_bytes = p->memory_bytes;
    out.children.push_back(std::move(child));
  }
  std::stable_sort(out.children.begin(), out.children.end(),
                   [](const ChildUsage& a, const ChildUsage& b) { return a.pid < b.pid; });
  previous_ = std::move(next);

  // Added only now, after the children were listed, so that its own stat file is held open too
  // without the process counting as its own child.
  descendants.push_back(own_pid_);
  table_.keep_open(descendants);

  double total = 0;
  out.children_total.process_count = static_cast<std::uint32_t>(out.children.size());
  for (const ChildUsage& c : out.children) {
    total += c.cpu_percent;
    out.children_total.memory_bytes += c.memory_bytes;
  }
  // Rounded again because sums of tenths are inexact in binary: 0.1 + 0.2 gives
  // 0.30000000000000004.
  out.children_total.cpu_percent = round_to_tenth(total);
  return out;
}

}  // namespace brelm::telemetry
