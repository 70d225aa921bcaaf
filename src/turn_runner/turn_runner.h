// The turn engine as a session's actor sees it.
//
// A live session's actor runs its turns, switches plan mode, refreshes and
// aborts titles and drops a session's engine state through this interface.
// One engine is shared by every session of the process; every operation
// takes it by shared reference and may run concurrently with the others,
// also for the same session.
//
// Session ids are the session log's id written as hyphenated lower-case
// text (36 characters).
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "async/channel.h"

// The turn's inputs are only named here; the engine that runs turns and
// its callers include their full declarations.
namespace brelm::config {
struct Config;
}
namespace brelm::persistence {
class SessionLogStore;
}
namespace brelm::protocol::event {
struct Event;
}
namespace brelm::protocol::op {
struct Submit;
}

namespace brelm::turn_runner {

class Inbox;

using EventSender = async::UnboundedSender<protocol::event::Event>;
using SessionLogHandle = std::shared_ptr<persistence::SessionLogStore>;

class TurnRunner {
 public:
  virtual ~TurnRunner() = default;

  // One turn, started by `prompt`. Nothing happens before the returned
  // coroutine is first resumed; it refers to the engine, so the caller
  // keeps the engine alive while it awaits. It never reports failure:
  // every outcome goes to `log` and out on `events` (the session's ordered
  // event channel), ending with `turn_end` and TurnEnded. The turn takes
  // steering from `inbox` at the top of each step. The caller may cancel
  // the coroutine at any suspension point; the turn then writes nothing
  // more, and closing it in the log is the caller's job.
  virtual boost::asio::awaitable<void> run_turn(protocol::op::Submit prompt, EventSender events,
                                                SessionLogHandle log, config::Config config,
                                                Inbox inbox) = 0;

  // Drops every piece of engine state kept for the session. Quick, never
  // fails; an unknown id is a no-op; a running title task runs on.
  virtual void purge_session(std::string_view session_id) = 0;

  // Switches the session's plan mode at once, also for a running turn.
  // Records nothing in the log: that is the caller's job.
  virtual void set_plan_mode(std::string_view session_id, bool active) = 0;

  // Generates the session title again; the same lifetime rules as
  // run_turn.
  virtual boost::asio::awaitable<void> refresh_session_title(EventSender events,
                                                             SessionLogHandle log) = 0;

  // Aborts the session's running title task, if any. Quick, never fails.
  virtual void abort_session_title(std::string_view session_id) = 0;

  // Waits until the session's title task, if any, has ended, for at most
  // `bound`; true when none runs any more. An engine without title tasks
  // has none.
  virtual boost::asio::awaitable<bool> session_title_settled(std::string session_id,
                                                             std::chrono::milliseconds bound) {
    (void)session_id;
    (void)bound;
    co_return true;
  }
};

}  // namespace brelm::turn_runner
