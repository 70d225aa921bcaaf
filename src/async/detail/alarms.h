// Between the runtime and the process's alarm queue (timer.cc): what a
// runtime must do with the alarms of its context before destroying it.
#pragma once

#include <boost/asio/execution_context.hpp>

namespace brelm::async::detail {

// Drops every alarm still waiting to be posted to `ctx` (their call-backs
// never run) and releases the work they hold on it; returns once no alarm
// of the queue is being posted anywhere. Called by a runtime whose workers
// have stopped, before its context is destroyed: the queue's thread would
// otherwise post into a context being torn down, and an alarm dropped
// afterwards would release work on a context that is gone. (Every context
// an alarm was armed on also forgets its alarms when it is shut down; a
// runtime does it earlier, before the services made after its context go
// down.)
void forget_alarms(const boost::asio::execution_context& ctx);

}  // namespace brelm::async::detail
