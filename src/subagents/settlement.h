// Settlement: how a background child's turns come back to its parent.
//
// After each turn of a continuable child that has a parent, its watcher
// (started by the spawner, one per child session instance) waits the
// settle delay and, unless the child has more to do, sends the parent one
// user message with the source "subagent-settled":
//
//   Background subagent <id> finished and will do no further work unless
//   you send it more.
//
//   Its closing message:
//   <the child's newest assistant text>
//
// A running parent gets it steered into its turn; an idle one (or one not
// live at the first look) gets it as a new prompt. A parent that is not
// live when it is sent loses it, with a warning. Each turn is settled at
// most once; a turn skipped is never tried again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::actor {
class ActorRegistry;  // registry.h
}
namespace brelm::persistence {
class SessionLogStore;  // session_log.h
}
namespace brelm::protocol::message {
struct Message;  // message.h
}
namespace brelm::protocol {
using message::Message;
}
namespace brelm::tools {
class JobRegistry;  // job_registry.h
}
namespace brelm::subagents::internal {
struct Children;  // internal/state.h
}

namespace brelm::subagents {

// Between the end of a child's turn and the checks that decide whether to
// settle it, so that a prompt queued right behind the turn is seen.
inline constexpr std::chrono::milliseconds kSettleDelay{50};

// How the child's last turn ended and what it said last.
struct LastTurnOutcome {
  // The newest turn_end's reason; "interrupted" when a turn started after
  // it; "completed" without any turn_end.
  std::string outcome;
  // The newest assistant message with text: its text blocks joined by
  // "\n" (from an earlier turn when the last wrote none).
  std::optional<std::string> closing_message;
  // An "error" turn's cause: its last step error.
  std::optional<std::string> failure = std::nullopt;
  friend bool operator==(const LastTurnOutcome&, const LastTurnOutcome&) = default;
};
LastTurnOutcome last_turn_outcome(const persistence::SessionLogStore& log);

// "Background subagent {id}" and the sentence of the outcome (exact text;
// an unknown one reads as a normal end); no line end.
std::string settlement_summary(std::string_view child_id, std::string_view outcome);

// The settlement of `child_id`'s last turn: a user message of one text
// block, source "subagent-settled".
protocol::Message settlement_message(std::string_view child_id, const LastTurnOutcome& last);

// Why a child's turn is not settled.
enum class SettlementSkip : uint8_t {
  kNotLive,            // the child is not in the registry
  kNotIdle,            // it runs (or has shut down)
  kPromptQueued,       // another prompt waits in its display queue
  kChildRunning,       // a child of its own is still running
  kJobWaiterReceives,  // someone waits on its job's output, which carries the result
};

// The first reason, in that order, not to settle `child_id`'s turn now;
// nullopt when it is to be settled. `jobs` may be null.
boost::asio::awaitable<std::optional<SettlementSkip>> settlement_skip(
    const actor::ActorRegistry& registry, const internal::Children& children,
    std::string_view child_id, tools::JobRegistry* jobs);

}  // namespace brelm::subagents
