#include "tools/reply_hub.h"

#include <deque>

namespace brelm::tools {

// The ids in the order they were recorded as well, so that pruning looks
// only at the oldest: the monotonic clock makes that order the order of
// age. A re-recorded id leaves a stale entry in `order` (its sequence
// number no longer matches), which pruning drops.
struct ClosedIds::State {
  struct Record {
    Closed outcome;
    base::SteadyTime at;
    std::uint64_t seq;
  };
  std::mutex mu;
  StringKeyMap<Record> ids;
  std::deque<std::pair<std::uint64_t, std::string>> order;  // oldest first
  std::uint64_t next_seq = 0;
};

ClosedIds::ClosedIds(std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<State>()) {}

ClosedIds::~ClosedIds() = default;

void ClosedIds::remember(const std::string& id, Closed outcome) {
  std::lock_guard lock(state_->mu);
  const base::SteadyTime now = clock_->steady_now();
  while (!state_->order.empty()) {
    const auto& [seq, oldest] = state_->order.front();
    auto it = state_->ids.find(oldest);
    if (it != state_->ids.end() && it->second.seq == seq) {
      const base::SteadyTime at = it->second.at;
      if (now < at || std::chrono::duration_cast<std::chrono::seconds>(now - at) < kClosedMemory) {
        break;
      }
      state_->ids.erase(it);
    }
    state_->order.pop_front();
  }
  const std::uint64_t seq = state_->next_seq++;
  state_->ids.insert_or_assign(id, State::Record{outcome, now, seq});
  state_->order.emplace_back(seq, id);
}

std::optional<Closed> ClosedIds::find(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->ids.find(id);
  if (it == state_->ids.end()) return std::nullopt;
  return it->second.outcome;
}

}  // namespace brelm::tools
