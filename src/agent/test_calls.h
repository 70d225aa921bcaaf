// Test helpers compiled once (test-only; defined in test_support.cc, library
// brelm_agent_test_support): a client of the approval hub and one model
// call. Apart from test_support.h so that tests which need only these do
// not parse the turn harness's headers, and out of line so that no test
// expands the hub's channels, the request, the chunk sink or the task of
// a result type for them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/channel.h"
#include "async/task.h"

namespace brelm::routes {
class LlmRegistry;
}  // namespace brelm::routes

namespace brelm::tools {
struct PendingApproval;
class ApprovalHub;
}  // namespace brelm::tools

namespace brelm::async {
class Runtime;
}  // namespace brelm::async

namespace brelm::agent::test {

// A client of the approval hub: registers each request from `notices`
// with `hub` and allows it, noting the tool's name in `asked` (under `mu`);
// ends when the notices end. Abort the handle to stop it sooner.
async::JoinHandle<void> allow_every_approval(const boost::asio::any_io_executor& ex,
                                             async::Receiver<tools::PendingApproval> notices,
                                             tools::ApprovalHub hub, std::vector<std::string>* asked,
                                             std::mutex* mu);

// Streams one user message `text` to `route` / `model` through `registry`
// (the way a turn's step calls it), ignoring the chunks; waits on `rt` and
// returns whether the call succeeded.
bool stream_user_text(async::Runtime& rt, routes::LlmRegistry& registry, std::string route,
                      std::string model, std::string text);

}  // namespace brelm::agent::test
