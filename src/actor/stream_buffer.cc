#include "actor/stream_buffer.h"

#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <variant>

#include "log/log.h"

namespace brelm::actor {

namespace ev = protocol::event;

struct AssistantStreamBuffer::State {
  mutable std::shared_mutex mu;
  bool poisoned = false;              // guarded by mu
  std::optional<StreamSnapshot> open;  // guarded by mu; `active` unused
};

AssistantStreamBuffer::AssistantStreamBuffer() : state_(std::make_shared<State>()) {}

void AssistantStreamBuffer::accept(const ev::Event& event, uint64_t index) {
  std::unique_lock lock(state_->mu);
  if (state_->poisoned) return;
  try {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          auto& open = state_->open;
          if constexpr (std::is_same_v<E, ev::StepStarted>) {
            open.emplace(StreamSnapshot{.turn = e.turn, .step = e.step, .start_index = index});
          } else if constexpr (std::is_same_v<E, ev::TextDelta>) {
            if (open) open->text += e.delta;
          } else if constexpr (std::is_same_v<E, ev::ReasoningDelta>) {
            if (open) open->reasoning += e.delta;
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
    lock.unlock();
    BRELM_WARN("actor", "assistant stream buffer failed -- snapshots are off for this session");
  }
}

StreamSnapshot AssistantStreamBuffer::snapshot() const {
  std::shared_lock lock(state_->mu);
  if (state_->poisoned || !state_->open) return StreamSnapshot{};
  StreamSnapshot s = *state_->open;
  s.active = true;
  return s;
}

}  // namespace brelm::actor
