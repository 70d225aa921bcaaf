#include "actor/stream_buffer.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "log/log.h"

namespace brelm::actor {

namespace ev = protocol::event;

struct AssistantStreamBuffer::State {
  mutable std::shared_mutex mu;
  bool poisoned = false;               // guarded by mu
  std::optional<StreamSnapshot> open;  // guarded by mu; `active` and `through` unused
  uint64_t through = 0;                // guarded by mu
};

AssistantStreamBuffer::AssistantStreamBuffer() : state_(std::make_shared<State>()) {}

// The change and the send are one step under the buffer's lock: a follower
// that subscribes after the send reads the snapshot only after the change,
// so no delta falls between its snapshot and its subscription. (A send
// wakes its readers by posting them: none runs here under the lock.)
void AssistantStreamBuffer::publish(ev::Event event, async::BroadcastSender<ev::Event>& out) {
  std::unique_lock lock(state_->mu);
  bool first_token = false;
  if (!state_->poisoned) {
    try {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            auto& open = state_->open;
            if constexpr (std::is_same_v<E, ev::StepStarted>) {
              open.emplace(StreamSnapshot{.turn = e.turn, .step = e.step});
            } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
              if (open) open->text += e.delta;
            } else if constexpr (std::is_same_v<E, ev::ReasoningDelta>) {
              if (open) open->reasoning += e.delta;
            } else if constexpr (std::is_same_v<E, ev::FirstTokenReceived>) {
              if (open && open->turn == e.turn && open->step == e.step && !open->first_token_at) {
                open->first_token_at = e.at_ms;
                first_token = true;
              }
            } else if constexpr (std::is_same_v<E, ev::StepEnded> ||
                                 std::is_same_v<E, ev::AssistantMessage> ||
                                 std::is_same_v<E, ev::TurnEnded> ||
                                 std::is_same_v<E, ev::StepFailed>) {
              open.reset();
            }
          },
          event.value);
    } catch (...) {
      // Only an allocation can fail here; the half-grown text is not to be
      // trusted, and the session's events go on without the buffer.
      state_->poisoned = true;
      state_->open.reset();
      BRELM_WARN("actor", "assistant stream buffer failed -- snapshots are off for this session");
    }
  }
  state_->through = out.send_numbered(std::move(event));
  if (first_token && state_->open) state_->open->first_token_next = state_->through;
}

StreamSnapshot AssistantStreamBuffer::snapshot() const {
  std::shared_lock lock(state_->mu);
  StreamSnapshot s;
  if (!state_->poisoned && state_->open) {
    s = *state_->open;
    s.active = true;
  }
  s.through = state_->through;
  return s;
}

}  // namespace brelm::actor
