/*
 * Keeps both lists behind one mutex and hands messages on by move. The calls that work by id all
 * start from State::find_locked, which takes no lock itself: its caller must hold mu and use the
 * returned indices before unlocking, since a change to next_turn makes them stale. Both claims run
 * through claim, which sorts groups under the lock and flattens the claimed ones after it is
 * freed.
 */
#include "turn_runner/inbox.h"

#include <mutex>
#include <utility>

namespace brelm::turn_runner {

struct Inbox::State {
  mutable std::mutex mu;
  // No empty group. A held group waits for the user: only a claim of
  // every group, or a take by id, moves it.
  struct Group {
    std::vector<Message> messages;
    bool held = false;
  };
  std::vector<Group> next_turn;
  std::vector<Message> next_step;

  // The group and position of the first queued message with `id`; under mu.
  std::optional<std::pair<size_t, size_t>> find_locked(std::string_view id) const {
    for (size_t g = 0; g < next_turn.size(); ++g) {
      for (size_t i = 0; i < next_turn[g].messages.size(); ++i) {
        const auto& rpc_id = next_turn[g].messages[i].rpc_id;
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
  // The swap takes constant time however long the list is, so pushers wait briefly.
  out.swap(state_->next_step);
  return out;
}

void Inbox::push_next_turn_group(std::vector<Message> group, bool held) {
  // is_empty and hold_all count groups, not messages, so an empty group would make them report
  // input that no claim can deliver.
  if (group.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->next_turn.push_back(State::Group{std::move(group), held});
}

namespace {

std::vector<Message> flatten(std::vector<std::vector<Message>> groups) {
  std::vector<Message> out;
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  out.reserve(total);
  for (auto& g : groups) {
    for (auto& m : g) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<Message> Inbox::claim_next_turn() { return claim(true); }
std::vector<Message> Inbox::claim_ready_turn() { return claim(false); }

std::vector<Message> Inbox::claim(bool with_held) {
  std::vector<std::vector<Message>> groups;
  {
    std::lock_guard lock(state_->mu);
    std::vector<State::Group> kept;
    // With groups a (held), b and c (held), a ready claim keeps a and c and hands out b; a full
    // claim keeps nothing.
    for (State::Group& g : state_->next_turn) {
      if (g.held && !with_held) {
        kept.push_back(std::move(g));
      } else {
        groups.push_back(std::move(g.messages));
      }
    }
    // Must happen before the lock is freed: until then next_turn holds only moved-from groups.
    state_->next_turn = std::move(kept);
  }
  // Runs outside the lock, so joining many messages does not block other threads.
  return flatten(std::move(groups));
}

bool Inbox::hold_all() {
  std::lock_guard lock(state_->mu);
  for (State::Group& g : state_->next_turn) g.held = true;
  return !state_->next_turn.empty();
}

Inbox::Release Inbox::release(std::string_view rpc_id) {
  std::lock_guard lock(state_->mu);
  auto at = state_->find_locked(rpc_id);
  if (!at) return Release::kNotQueued;
  State::Group& group = state_->next_turn[at->first];
  if (!group.held) return Release::kNotHeld;
  group.held = false;
  return Release::kReleased;
}

std::optional<std::vector<Message>> Inbox::take_next_turn(std::string_view rpc_id) {
  std::lock_guard lock(state_->mu);
  auto at = state_->find_locked(rpc_id);
  if (!at) return std::nullopt;
  auto it = state_->next_turn.begin() + static_cast<std::ptrdiff_t>(at->first);
  std::vector<Message> group = std::move(it->messages);
  state_->next_turn.erase(it);
  return group;
}

bool Inbox::remove_next_turn(std::string_view rpc_id) {
  // Takes no lock of its own: take_next_turn locks mu, and a std::mutex must not be locked twice
  // by one thread.
  return take_next_turn(rpc_id).has_value();
}

bool Inbox::replace_next_turn(std::string_view rpc_id, Message m) {
  std::lock_guard lock(state_->mu);
  auto at = state_->find_locked(rpc_id);
  if (!at) return false;
  // From here on the entry is found by the rpc_id of `m`, not the old one; the held flag of its
  // group is unchanged.
  state_->next_turn[at->first].messages[at->second] = std::move(m);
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
