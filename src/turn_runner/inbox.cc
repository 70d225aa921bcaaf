#include "turn_runner/inbox.h"

#include <mutex>
#include <utility>

namespace brelm::turn_runner {

struct Inbox::State {
  mutable std::mutex mu;
  std::vector<std::vector<Message>> next_turn;  // no empty group
  std::vector<Message> next_step;

  // The group and position of the first queued message with `id`; under mu.
  std::optional<std::pair<size_t, size_t>> find_locked(std::string_view id) const {
    for (size_t g = 0; g < next_turn.size(); ++g) {
      for (size_t i = 0; i < next_turn[g].size(); ++i) {
        const auto& rpc_id = next_turn[g][i].rpc_id;
        if (rpc_id && *rpc_id == id) return std::pair{g, i};
      }
    }
    return std::nullopt;
  }
};

Inbox::Inbox() : state_(std::make_shared<State>()) {}

void Inbox::push_next_step(Message m) {
  std::lock_guard lock(state_->mu);
  state_->next_step.push_back(std::move(m));
}

std::vector<Message> Inbox::take_next_steps() {
  std::vector<Message> out;
  std::lock_guard lock(state_->mu);
  out.swap(state_->next_step);
  return out;
}

void Inbox::push_next_turn_group(std::vector<Message> group) {
  if (group.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->next_turn.push_back(std::move(group));
}

std::vector<Message> Inbox::claim_next_turn() {
  std::vector<std::vector<Message>> groups;
  {
    std::lock_guard lock(state_->mu);
    groups.swap(state_->next_turn);
  }
  std::vector<Message> out;
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  out.reserve(total);
  for (auto& g : groups) {
    for (auto& m : g) out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<Message>> Inbox::take_next_turn(std::string_view rpc_id) {
  std::lock_guard lock(state_->mu);
  auto at = state_->find_locked(rpc_id);
  if (!at) return std::nullopt;
  auto it = state_->next_turn.begin() + static_cast<std::ptrdiff_t>(at->first);
  std::vector<Message> group = std::move(*it);
  state_->next_turn.erase(it);
  return group;
}

bool Inbox::remove_next_turn(std::string_view rpc_id) {
  return take_next_turn(rpc_id).has_value();
}

bool Inbox::replace_next_turn(std::string_view rpc_id, Message m) {
  std::lock_guard lock(state_->mu);
  auto at = state_->find_locked(rpc_id);
  if (!at) return false;
  state_->next_turn[at->first][at->second] = std::move(m);
  return true;
}

bool Inbox::has_next_steps() const {
  std::lock_guard lock(state_->mu);
  return !state_->next_step.empty();
}

bool Inbox::is_empty() const {
  std::lock_guard lock(state_->mu);
  return state_->next_turn.empty() && state_->next_step.empty();
}

}  // namespace brelm::turn_runner
