#include "subagents/settlement.h"

#include <algorithm>
#include <utility>

#include "agent/log_visitors.h"
#include "async/task.h"
#include "async/timer.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "subagents/internal/state.h"
#include "tools/job_registry.h"

namespace brelm::subagents {

using internal::kTarget;
using internal::live_key;
using internal::Op;
using internal::Status;

namespace {
namespace ev = protocol::event;
}

LastTurnOutcome last_turn_outcome(const persistence::SessionLogStore& log) {
  agent::TurnOutcome read = agent::read_log(log, agent::last_turn_outcome);
  return LastTurnOutcome{read.reason.value_or("completed"), std::move(read.assistant_text),
                         std::move(read.failure)};
}

std::string settlement_summary(std::string_view child_id, std::string_view outcome) {
  std::string_view sentence = " finished and will do no further work unless you send it more.";
  if (outcome == "error") {
    sentence = " failed before it finished.";
  } else if (outcome == "refused") {
    sentence = " was blocked by the provider before it finished.";
  } else if (outcome == "max-tokens") {
    sentence = " hit its max-tokens budget \u2014 its output may be truncated.";
  } else if (outcome == "interrupted") {
    sentence = " was stopped before it finished.";
  }
  std::string out = "Background subagent ";
  out += child_id;
  out += sentence;
  return out;
}

protocol::Message settlement_message(std::string_view child_id, const LastTurnOutcome& last) {
  std::string text = settlement_summary(child_id, last.outcome);
  if (last.outcome == "error" && last.failure) {
    text += "\n\nIts error: ";
    text += *last.failure;
  }
  if (last.closing_message) {
    text += "\n\nIts closing message:\n";
    text += *last.closing_message;
  } else {
    text += "\n\nIt left no closing message.";
  }
  std::vector<protocol::message::ContentBlock> content;
  content.push_back(protocol::message::ContentBlock::text(std::move(text)));
  protocol::Message m = protocol::Message::create(protocol::Role::kUser, std::move(content));
  m.source =
      protocol::source::MessageSource(protocol::source::SubagentSettled{std::string(child_id)});
  return m;
}

boost::asio::awaitable<std::optional<SettlementSkip>> settlement_skip(
    const actor::ActorRegistry& registry, const internal::Children& children,
    std::string_view child_id, tools::JobRegistry* jobs) {
  const std::string key = live_key(registry, child_id);
  auto status = registry.get_status(key);
  if (!status) co_return SettlementSkip::kNotLive;
  if (status->get() != Status::kIdle) co_return SettlementSkip::kNotIdle;
  auto queue = registry.get_queue(key);
  if (!queue) co_return SettlementSkip::kNotLive;
  if (!queue->empty()) co_return SettlementSkip::kPromptQueued;
  bool child_running = false;
  std::optional<base::Uuid> job;
  {
    std::shared_lock lock(children.mu);
    for (const auto& [id, c] : children.map) {
      if (c.parent == child_id && c.is_running()) {
        child_running = true;
        break;
      }
    }
    auto it = children.map.find(child_id);
    if (it != children.map.end()) job = it->second.job;
  }
  if (child_running) co_return SettlementSkip::kChildRunning;
  if (job && jobs != nullptr) {
    const bool waited_on = co_await jobs->has_waiter(*job);
    if (waited_on) {
      BRELM_DEBUG(kTarget,
                  "settlement skipped \u2014 a job_output waiter receives the output in-band",
                  {{"child", std::string(child_id)}});
      co_return SettlementSkip::kJobWaiterReceives;
    }
  }
  co_return std::nullopt;
}

namespace {

struct Watch {
  // Weak: the records hold each child's op sender, so a strong hold here
  // would keep the child's actor, and with it the broadcast this watcher
  // waits on, alive after the spawner is gone.
  std::weak_ptr<internal::Children> children;
  std::shared_ptr<internal::Watchers> watchers;
  actor::ActorRegistry registry;
  std::string child_id;
  std::string parent_id;
  internal::LogHandle log;
  async::BroadcastReceiver<internal::Event> events;
  std::shared_ptr<tools::JobRegistry> jobs;
};

// Takes the broadcast out of the watched set when the watcher ends, while
// its receiver still holds the channel.
class WatchedChannel {
 public:
  WatchedChannel(std::shared_ptr<internal::Watchers> watchers, const void* channel)
      : watchers_(std::move(watchers)), channel_(channel) {}
  WatchedChannel(const WatchedChannel&) = delete;
  WatchedChannel& operator=(const WatchedChannel&) = delete;
  ~WatchedChannel() {
    std::lock_guard lock(watchers_->mu);
    watchers_->channels.erase(channel_);
  }

 private:
  std::shared_ptr<internal::Watchers> watchers_;
  const void* channel_;
};

// Whether the end of `turn` is the one a cancel of the parent interrupted
// (its mark goes once the child's turns have reached it).
bool withheld(internal::Watchers& watchers, const std::string& child, uint64_t turn,
              std::string_view outcome) {
  std::lock_guard lock(watchers.mu);
  const auto at = watchers.withheld.find(child);
  if (at == watchers.withheld.end() || turn < at->second.turn) return false;
  const internal::Watchers::Withheld mark = at->second;
  watchers.withheld.erase(at);
  return turn == mark.turn && (!mark.if_interrupted || outcome == "interrupted");
}

// Settles the child's turn `turn` (its last) unless it is skipped; true
// when the parent was handed the settlement.
boost::asio::awaitable<bool> settle_turn(Watch& w, uint64_t turn) {
  const std::shared_ptr<internal::Children> children = w.children.lock();
  if (!children) co_return false;  // the spawner is gone: nobody to settle to
  LastTurnOutcome outcome = last_turn_outcome(*w.log);
  // Stopped with its parent's turn: a settlement would start the turn
  // that the user has just stopped.
  if (withheld(*w.watchers, w.child_id, turn, outcome.outcome)) co_return false;
  const std::optional<SettlementSkip> skip =
      co_await settlement_skip(w.registry, *children, w.child_id, w.jobs.get());
  if (skip) co_return false;
  protocol::Message message = settlement_message(w.child_id, outcome);
  auto status = w.registry.get_status(live_key(w.registry, w.parent_id));
  Op op;
  if (status && status->get() == Status::kRunning) {
    op = Op{protocol::op::Steer{std::move(message)}};
  } else {
    std::vector<protocol::Message> group;
    group.push_back(std::move(message));
    op = Op{protocol::op::Submit{std::move(group), std::nullopt, std::nullopt}};
  }
  auto ops = w.registry.get_op(live_key(w.registry, w.parent_id));
  bool sent = false;
  if (ops) {
    auto delivered = co_await ops->send(std::move(op));
    sent = delivered.ok();
  }
  if (!sent) {
    BRELM_WARN(kTarget, "subagent settlement dropped: parent session not live",
               {{"parent", w.parent_id}, {"child", w.child_id}});
  }
  co_return sent;
}

// Runs until the child's event broadcast closes. Each turn end newer than
// the last one seen is tried once, after the settle delay.
boost::asio::awaitable<void> settle_to_parent(Watch w) {
  WatchedChannel watched(w.watchers, w.events.channel());
  uint64_t last_settled = 0;
  for (;;) {
    auto received = co_await w.events.recv();
    std::optional<uint64_t> candidate;
    if (received.ok()) {
      const auto* ended = std::get_if<ev::TurnEnded>(&received->value);
      if (ended == nullptr) continue;
      candidate = ended->turn;
    } else if (received.error().is_lagged()) {
      BRELM_WARN(kTarget, "settlement watcher lagged behind the event stream",
                 {{"child", w.child_id}});
      candidate = agent::read_log(*w.log, agent::last_ended_turn);
      if (!candidate) continue;
    } else {
      break;  // the child's session is gone
    }
    if (*candidate <= last_settled) continue;
    last_settled = *candidate;
    co_await w.registry.timer()->sleep_for(kSettleDelay);
    const bool sent = co_await settle_turn(w, last_settled);
    // The delivery is counted with the turn marked dealt with, in one
    // step, so that a reader sees both or neither.
    {
      std::lock_guard lock(w.watchers->mu);
      if (sent) ++w.watchers->delivered[w.parent_id];
      uint64_t& handled = w.watchers->handled[w.child_id];
      handled = std::max(handled, last_settled);
    }
  }
}

}  // namespace

void internal::spawn_settlement_watcher(const boost::asio::any_io_executor& ex,
                                        std::shared_ptr<Children> children,
                                        std::shared_ptr<Watchers> watchers,
                                        actor::ActorRegistry registry, std::string child_id,
                                        std::string parent_id, LogHandle log,
                                        async::BroadcastReceiver<Event> events,
                                        std::shared_ptr<tools::JobRegistry> jobs) {
  {
    std::lock_guard lock(watchers->mu);
    if (!watchers->channels.insert(events.channel()).second) return;  // one watcher per session
  }
  Watch w{std::move(children),  std::move(watchers), std::move(registry), std::move(child_id),
          std::move(parent_id), std::move(log),      std::move(events),   std::move(jobs)};
  async::spawn(ex, settle_to_parent(std::move(w)));  // detached
}

}  // namespace brelm::subagents
