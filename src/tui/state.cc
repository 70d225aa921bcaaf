#include "tui/state.h"

#include <algorithm>
#include <utility>

namespace brelm::tui {

AppState::AppState(std::string server_url, std::optional<std::string> session_id)
    : server_url(std::move(server_url)), session_id(std::move(session_id)) {}

const std::vector<QueuedPrompt>& AppState::queued() const {
  static const std::vector<QueuedPrompt> kNone;
  if (!session_id) return kNone;
  auto known = queues_of.find(*session_id);
  return known == queues_of.end() ? kNone : known->second;
}

bool AppState::waits_for_user(const QueuedPrompt& p) const {
  return p.waiting && std::find(sent_waiting.begin(), sent_waiting.end(), p.item_id) == sent_waiting.end();
}

bool AppState::queue_waits() const {
  const std::vector<QueuedPrompt>& q = queued();
  return std::any_of(q.begin(), q.end(), [&](const QueuedPrompt& p) { return waits_for_user(p); });
}

void AppState::open_overlay(Modal overlay) {
  if (modal && opens_unasked(*modal)) waiting_dialogs.push_front(Modal{std::move(modal->value)});
  modal = std::move(overlay);
  dirty = true;
}

std::optional<uint64_t> AppState::switch_session(std::string id) {
  std::optional<uint64_t> old = std::exchange(follow_stream, std::nullopt);
  // The open question or approval, and those waiting, stay with their
  // session: shown again when it is followed again, never over another.
  std::deque<Modal> mine = std::exchange(waiting_dialogs, {});
  if (modal && opens_unasked(*modal)) {
    mine.push_front(Modal{std::move(modal->value)});
    modal.reset();
  }
  // Unless the server said that nothing waits there (settled meanwhile).
  const auto said = session_id ? awaiting_of.find(*session_id) : awaiting_of.end();
  const bool settled = said != awaiting_of.end() && said->second.empty();
  if (session_id && !mine.empty() && !settled) parked_dialogs[*session_id] = std::move(mine);
  dialogs_decided = 0;
  if (auto back = parked_dialogs.find(id); back != parked_dialogs.end()) {
    waiting_dialogs = std::move(back->second);
    parked_dialogs.erase(back);
  }
  // Waiting prompts not sent yet stay waiting on the server, shown when
  // the session is followed again.
  sending_waiting = false;
  sent_waiting.clear();
  session_id = std::move(id);
  transcript.clear();
  live.reset();
  busy = false;
  page_pending = false;
  // The other session's own model.
  retrying = false;
  model.reset();
  model_known = false;
  dirty = true;
  return old;
}

}  // namespace brelm::tui
