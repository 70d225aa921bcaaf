// The server's side of the calls that wait for the user: pending questions
// (ask_user_question) and pending approvals come off their sinks' bounded
// queues; each is registered in its hub, recorded in its session's log and
// announced to the session's followers (in that order), one entry after
// the other. A client's answer or decision settles the entry in the hub,
// whose settle callback records and announces the settlement.
//
// Records: "user_question" / "approval_request" on arrival,
// "user_question_settled" / "approval_request_settled" on settlement, only
// for a session that is live. New entries go out on the session's ordered
// channel, settlements on its broadcast channel. An entry whose processing
// throws is lost (its tool sees its reply channel closed) with ERROR
// "question consumer: processing panicked: <what>" (or "approval
// consumer: …", target "brelm"); the consumer goes on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "agent_tools/questions.h"
#include "async/channel.h"
#include "tools/approval.h"
#include "tools/approval_hub.h"

namespace brelm::actor {
class ActorRegistry;  // actor/registry.h
}  // namespace brelm::actor

namespace brelm::app {

// Takes entries until `pending` closes; each one's `work` runs as a task of
// its own, awaited before the next entry. A task that throws or is
// cancelled logs ERROR `panic_prefix` + why, and the loop goes on.
template <class Entry>
boost::asio::awaitable<void> consume_pending(async::Receiver<Entry> pending,
                                             std::function<boost::asio::awaitable<void>(Entry)> work,
                                             std::string panic_prefix);

boost::asio::awaitable<void> process_pending_question(agent_tools::PendingQuestion entry,
                                                      agent_tools::QuestionHub hub,
                                                      std::shared_ptr<actor::ActorRegistry> registry);
boost::asio::awaitable<void> process_pending_approval(tools::PendingApproval entry,
                                                      tools::ApprovalHub hub,
                                                      std::shared_ptr<actor::ActorRegistry> registry);

// The two consumers (consume_pending over the processing above).
boost::asio::awaitable<void> question_consumer(async::Receiver<agent_tools::PendingQuestion> pending,
                                               agent_tools::QuestionHub hub,
                                               std::shared_ptr<actor::ActorRegistry> registry);
boost::asio::awaitable<void> approval_consumer(async::Receiver<tools::PendingApproval> pending,
                                               tools::ApprovalHub hub,
                                               std::shared_ptr<actor::ActorRegistry> registry);

// Installs both hubs' settle callbacks: a settlement with a session id
// spawns, on `executor`, the task that records and announces it; the
// callback itself never waits. Also their withdraw callbacks: an entry of
// a session withdrawn unanswered (its turn was cancelled, or stopped by an
// orderly stop) is recorded in the session's log as settled with the
// outcome "cancelled", at once, and then announced so on the session's
// ordered channel.
void install_settle_callbacks(const agent_tools::QuestionHub& questions,
                              const tools::ApprovalHub& approvals,
                              std::shared_ptr<actor::ActorRegistry> registry,
                              boost::asio::any_io_executor executor);

}  // namespace brelm::app
