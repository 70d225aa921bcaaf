#include "tui/state.h"

#include <utility>

namespace brelm::tui {

AppState::AppState(std::string server_url, std::optional<std::string> session_id)
    : server_url(std::move(server_url)), session_id(std::move(session_id)) {}

std::vector<QueuedPrompt> AppState::waiting_prompts() const {
  std::vector<QueuedPrompt> all = queued;
  all.insert(all.end(), to_send.begin(), to_send.end());
  return all;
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
  if (session_id && !mine.empty()) parked_dialogs[*session_id] = std::move(mine);
  dialogs_decided = 0;
  if (auto back = parked_dialogs.find(id); back != parked_dialogs.end()) {
    waiting_dialogs = std::move(back->second);
    parked_dialogs.erase(back);
  }
  if (session_id && !to_send.empty()) parked_prompts[*session_id] = std::move(to_send);
  to_send.clear();
  if (auto back = parked_prompts.find(id); back != parked_prompts.end()) {
    to_send = std::move(back->second);
    parked_prompts.erase(back);
  }
  session_id = std::move(id);
  transcript.clear();
  live.reset();
  busy = false;
  page_pending = false;
  // The other session's own: its queue (the new one's as the state stream
  // last told it), its model and how its last turn ended.
  queued.clear();
  if (auto known = queues_of.find(*session_id); known != queues_of.end()) queued = known->second;
  interrupted = false;
  retrying = false;
  model.reset();
  model_known = false;
  dirty = true;
  return old;
}

}  // namespace brelm::tui
