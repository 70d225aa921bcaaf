#include "tools/approval_hub.h"

#include <deque>
#include <mutex>

#include "base/uuid.h"
#include "tools/pending_replies.h"

namespace brelm::tools {

// The ids in the order they were recorded as well, so that pruning looks
// only at the oldest: the monotonic clock makes that order the order of
// age. A re-recorded id leaves a stale entry in `order` (its sequence
// number no longer matches), which pruning drops.
struct ClosedIds::State {
  struct Record {
    Closed outcome;
    base::SteadyTime at;
    std::uint64_t seq;
  };
  std::mutex mu;
  StringKeyMap<Record> ids;
  std::deque<std::pair<std::uint64_t, std::string>> order;  // oldest first
  std::uint64_t next_seq = 0;
};

ClosedIds::ClosedIds(std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<State>()) {}

ClosedIds::~ClosedIds() = default;

void ClosedIds::remember(const std::string& id, Closed outcome) {
  std::lock_guard lock(state_->mu);
  const base::SteadyTime now = clock_->steady_now();
  while (!state_->order.empty()) {
    const auto& [seq, oldest] = state_->order.front();
    auto it = state_->ids.find(oldest);
    if (it != state_->ids.end() && it->second.seq == seq) {
      const base::SteadyTime at = it->second.at;
      if (now < at || std::chrono::duration_cast<std::chrono::seconds>(now - at) < kClosedMemory) {
        break;
      }
      state_->ids.erase(it);
    }
    state_->order.pop_front();
  }
  const std::uint64_t seq = state_->next_seq++;
  state_->ids.insert_or_assign(id, State::Record{outcome, now, seq});
  state_->order.emplace_back(seq, id);
}

std::optional<Closed> ClosedIds::find(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->ids.find(id);
  if (it == state_->ids.end()) return std::nullopt;
  return it->second.outcome;
}

struct ApprovalHub::State {
  explicit State(std::shared_ptr<const base::Clock> clock) : closed(std::move(clock)) {}

  PendingReplies<ApprovalResponse> pending;
  ClosedIds closed;
  SettleSlot<SettleCallback> on_settle;
};

ApprovalHub::ApprovalHub(std::shared_ptr<const base::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

bool ApprovalHub::register_pending(std::string id, std::optional<std::string> session_id,
                                   async::OneshotSender<ApprovalResponse> responder) const {
  // A settled id is never admitted again, and a waiter that already left
  // is not worth admitting; either way the responder closes unused.
  if (state_->closed.find(id)) return false;
  if (responder.is_closed()) return false;
  state_->pending.put(std::move(id), {std::move(session_id), std::move(responder)});
  return true;
}

base::Result<void, std::string> ApprovalHub::decide(std::string_view id,
                                                    ApprovalResponse response) const {
  auto entry = state_->pending.take(id);
  const std::string key(id);
  if (!entry) {
    std::optional<Closed> closed = state_->closed.find(id);
    if (closed == Closed::kDecided) return base::Fail("duplicate decision for approval: " + key);
    if (closed == Closed::kCancelled) {
      return base::Fail("approval expired or was cancelled before it was decided: " + key);
    }
    return base::Fail("unknown approval id: " + key);
  }
  const std::string outcome(response.outcome());
  if (!entry->reply.send(std::move(response))) {
    state_->closed.remember(key, Closed::kCancelled);
    return base::Fail("approval expired or was cancelled before it was decided: " + key);
  }
  state_->closed.remember(key, Closed::kDecided);
  std::shared_ptr<SettleCallback> callback = state_->on_settle.get();
  if (callback && *callback) {
    std::optional<std::string_view> session;
    if (entry->session_id) session = *entry->session_id;
    (*callback)(key, session, outcome);
  }
  return {};
}

void ApprovalHub::cancel(std::string_view id) const {
  state_->pending.drop(id);  // its waiter sees a closed channel
  // A decision is never overwritten by a later cancellation.
  if (state_->closed.find(id) == Closed::kDecided) return;
  state_->closed.remember(std::string(id), Closed::kCancelled);
}

void ApprovalHub::set_on_settle(std::shared_ptr<SettleCallback> callback) const {
  state_->on_settle.set(std::move(callback));
}

std::size_t ApprovalHub::pending_count() const { return state_->pending.size(); }

std::tuple<std::shared_ptr<HubApprovalSink>, async::Receiver<PendingApproval>, ApprovalHub>
HubApprovalSink::create(std::shared_ptr<const base::Clock> clock) {
  auto [tx, rx] = async::channel<PendingApproval>(kNoticeCapacity);
  ApprovalHub hub(std::move(clock));
  auto sink = std::make_shared<HubApprovalSink>(std::move(tx), hub);
  return {std::move(sink), std::move(rx), std::move(hub)};
}

asio::awaitable<ApprovalResult> HubApprovalSink::request_with_source(
    std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
    std::optional<protocol::ApprovalSource> source) {
  const std::string id = base::Uuid::new_v4().to_string();
  ApprovalHub hub = hub_;
  async::Sender<PendingApproval> notices = notices_;
  auto [responder, reply] = async::oneshot_channel<ApprovalResponse>();
  PendingApproval notice{id, std::move(session_id), std::move(tool_name), arguments,
                         std::move(source), std::move(responder)};
  auto sent = co_await notices.send(std::move(notice));
  if (!sent) {
    co_return base::Fail(std::string("approval channel closed -- no consumer"));
  }
  WithdrawGuard<ApprovalHub> guard{hub, id};
  std::optional<ApprovalResponse> answer = co_await reply.recv();
  guard.armed = false;
  if (!answer) co_return base::Fail(std::string("approval reply dropped"));
  co_return std::move(*answer);
}

}  // namespace brelm::tools
