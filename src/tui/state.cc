#include "tui/state.h"

#include <utility>

namespace brelm::tui {

AppState::AppState(std::string server_url, std::optional<std::string> session_id)
    : server_url(std::move(server_url)), session_id(std::move(session_id)) {}

std::optional<uint64_t> AppState::switch_session(std::string id) {
  std::optional<uint64_t> old = std::exchange(follow_stream, std::nullopt);
  session_id = std::move(id);
  transcript.clear();
  live.reset();
  busy = false;
  page_pending = false;
  // The other session's own: its queue (the new one's comes with its next
  // change), its model and how its last turn ended.
  queued.clear();
  interrupted = false;
  retrying = false;
  model.reset();
  model_known = false;
  dirty = true;
  return old;
}

}  // namespace brelm::tui
