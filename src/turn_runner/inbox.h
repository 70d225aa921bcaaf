// The input a live session has accepted but not yet handed to the model.
//
// Two parts:
// - the next-step list: steering for the turn that runs now; the turn takes
//   the whole list at the top of each step;
// - the next-turn queue: one group of messages per prompt queued while a
//   turn ran; when that turn ends, the actor claims every group at once and
//   starts a single turn with all of them. A group can be held: it waits
//   for the user (the turn it waited for was interrupted), so the end of a
//   turn leaves it queued; a new prompt still claims it with the rest.
//
// Queued messages are found by their `rpc_id` (the id of the request or
// display-queue item that produced them), compared byte for byte; a message
// without one is never found. Only the next-turn queue is searched, front
// to back and first to last inside a group; the first match wins.
//
// The inbox does not know whether a turn runs: the caller picks the list.
// Each message leaves it once: taken, claimed, removed, replaced, or
// dropped with the last handle.
//
// `Inbox` is a cheap handle: copies share one state. Every operation is
// atomic with respect to the others and may be called from any thread; the
// lock is held only inside an operation and never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace brelm::turn_runner {

using protocol::Message;

class Inbox {
 public:
  // A new, empty inbox.
  Inbox();

  // Appends to the next-step list.
  void push_next_step(Message m);
  // The whole next-step list, in order; the list is empty afterwards.
  std::vector<Message> take_next_steps();
  // Whether the next-step list holds a message (the queue is not looked at).
  bool has_next_steps() const;

  // Appends `group` to the next-turn queue, held or not; an empty group is
  // dropped.
  void push_next_turn_group(std::vector<Message> group, bool held = false);
  // Every queued group, flattened in queue order; the queue is empty
  // afterwards. A group pushed concurrently is either wholly claimed or
  // wholly left for the next claim.
  std::vector<Message> claim_next_turn();
  // claim_next_turn of the groups not held; held ones stay, in order.
  std::vector<Message> claim_ready_turn();
  // Holds every queued group; true when there was one.
  bool hold_all();
  // What release did with the group of an id.
  enum class Release : uint8_t {
    kReleased,   // it was held; the next ready claim takes it, in its place
    kNotHeld,    // it is queued, not held (released already, or never held)
    kNotQueued,  // no queued message has the id
  };
  // Lets the held group holding the first message with this id go to the
  // next ready claim, where it stands in the queue; all under the lock, so
  // that of two releases of one group exactly one is kReleased.
  Release release(std::string_view rpc_id);
  // Cuts out and returns the whole group holding the first message with
  // this id; nullopt when none has it.
  std::optional<std::vector<Message>> take_next_turn(std::string_view rpc_id);
  // take_next_turn, dropping the group; true when one was removed.
  bool remove_next_turn(std::string_view rpc_id);
  // Puts `m` in place of the first message with this id (same group, same
  // position); false, dropping `m`, when none has it.
  bool replace_next_turn(std::string_view rpc_id, Message m);

  // True while neither part holds anything.
  bool is_empty() const;

 private:
  std::vector<Message> claim(bool with_held);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brelm::turn_runner
