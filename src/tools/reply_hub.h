// ReplyHub: the rendezvous of calls that wait for a person (an approval,
// an answer to a question) and the clients that reply to them by id. The
// approval hub and the question hub of the agent tools are this hub with
// their own texts. One hub of each kind per process; copies share all
// state.
//
// Per id: unknown -> pending (register_pending admitted it) -> replied
// (deliver handed the reply over) or cancelled (cancel, or deliver found
// the waiter gone) -> unknown again once a later recording finds it 3600 s
// old. Settled ids are remembered so that a late or repeated reply gets a
// precise error; pruning runs only when an outcome is recorded. A reply
// is told to the settle callback, the withdrawal of a pending entry to the
// withdraw callback.
//
// Thread-safety: every operation may be called from any thread; none
// suspends. The pending map, the settled ids and the settle slot each have
// their own short-held mutex and no operation holds two at once; the
// callbacks run with no hub lock held, so they may call back into the hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "async/oneshot.h"
#include "base/clock.h"
#include "base/result.h"

namespace brelm::tools {

// A string-keyed map that is looked up by std::string_view without a copy.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringKeyMap = std::unordered_map<std::string, V, StringKeyHash, std::equal_to<>>;

// The outcome remembered for a settled id.
enum class Closed : std::uint8_t { kReplied = 0, kCancelled = 1 };

// The time a settled id is remembered.
inline constexpr std::chrono::seconds kClosedMemory{3600};

// Remembers settled ids for kClosedMemory. Thread-safe.
class ClosedIds {
 public:
  explicit ClosedIds(std::shared_ptr<const base::Clock> clock);
  ~ClosedIds();
  // Forgets ids recorded at least kClosedMemory ago (whole seconds), then
  // records `id` with `outcome` at the current time.
  void remember(const std::string& id, Closed outcome);
  std::optional<Closed> find(std::string_view id) const;

 private:
  struct State;
  std::shared_ptr<const base::Clock> clock_;
  std::unique_ptr<State> state_;
};

// The texts of a failed delivery, each followed by the id.
struct ReplyHubTexts {
  std::string_view duplicate;  // the id was replied to already
  std::string_view expired;    // cancelled, or the waiter left
  std::string_view unknown;    // never seen, or forgotten
};

template <class Reply>
class ReplyHub {
 public:
  // (id, session id or none, the outcome word given to `deliver`)
  using SettleCallback = std::function<void(std::string_view, std::optional<std::string_view>,
                                            std::string_view)>;
  // (id, session id or none) of an entry withdrawn while pending: its
  // waiter stopped waiting (a cancelled turn), nobody decided it.
  using WithdrawCallback = std::function<void(std::string_view, std::optional<std::string_view>)>;

  ReplyHub(std::shared_ptr<const base::Clock> clock, ReplyHubTexts texts)
      : state_(std::make_shared<State>(std::move(clock), texts)) {}

  // Admits a pending entry; false (and `reply` closed unused) when the id
  // was settled already or the waiter is gone. An entry with the same id is
  // replaced and its waiter sees a closed channel.
  bool register_pending(std::string id, std::optional<std::string> session_id,
                        async::OneshotSender<Reply> reply) const {
    if (state_->closed.find(id)) return false;
    if (reply.is_closed()) return false;
    Entry replaced;  // closes its waiter's channel after the lock
    std::lock_guard lock(state_->pending_mu);
    auto [it, inserted] = state_->pending.try_emplace(std::move(id));
    if (!inserted) replaced = std::move(it->second);
    it->second = Entry{std::move(session_id), std::move(reply)};
    return true;
  }

  // Withdraws a pending entry (its waiter sees a closed channel) and
  // remembers the id as cancelled, unless it was replied to. An entry that
  // was pending is told to the withdraw callback.
  void cancel(std::string_view id) const {
    std::optional<Entry> dropped = take(id);
    if (state_->closed.find(id) == Closed::kReplied) return;
    state_->closed.remember(std::string(id), Closed::kCancelled);
    if (!dropped) return;
    if (std::shared_ptr<WithdrawCallback> callback = slot(&State::on_withdraw)) {
      (*callback)(id, dropped->session());
    }
  }

  // Replaces the callback told of every delivered reply.
  void set_on_settle(std::shared_ptr<SettleCallback> callback) const {
    std::shared_ptr<SettleCallback> previous;  // released after the lock
    std::lock_guard lock(state_->settle_mu);
    previous = std::exchange(state_->on_settle, std::move(callback));
  }

  // Replaces the callback told of every entry withdrawn while pending.
  void set_on_withdraw(std::shared_ptr<WithdrawCallback> callback) const {
    std::shared_ptr<WithdrawCallback> previous;  // released after the lock
    std::lock_guard lock(state_->settle_mu);
    previous = std::exchange(state_->on_withdraw, std::move(callback));
  }

  // Whether an entry of `session` is pending now: a call of it waits for
  // the user.
  bool pending_in(std::string_view session) const {
    std::lock_guard lock(state_->pending_mu);
    for (const auto& [id, entry] : state_->pending) {
      if (entry.session() == session) return true;
    }
    return false;
  }

  // Entries pending now (for tests and diagnostics).
  std::size_t pending_count() const {
    std::lock_guard lock(state_->pending_mu);
    return state_->pending.size();
  }

 protected:
  // Hands `reply` to the waiter of `id` and tells the settle callback
  // `outcome`; fails with one of the hub's texts and the id.
  base::Result<void, std::string> deliver(std::string_view id, Reply reply,
                                          std::string_view outcome) const {
    std::optional<Entry> entry = take(id);
    const std::string key(id);
    const ReplyHubTexts& texts = state_->texts;
    if (!entry) {
      const std::optional<Closed> closed = state_->closed.find(id);
      if (closed == Closed::kReplied) return base::Fail(std::string(texts.duplicate) + key);
      if (closed == Closed::kCancelled) return base::Fail(std::string(texts.expired) + key);
      return base::Fail(std::string(texts.unknown) + key);
    }
    if (!entry->reply.send(std::move(reply))) {
      state_->closed.remember(key, Closed::kCancelled);
      return base::Fail(std::string(texts.expired) + key);
    }
    state_->closed.remember(key, Closed::kReplied);
    if (std::shared_ptr<SettleCallback> callback = slot(&State::on_settle)) {
      (*callback)(key, entry->session(), outcome);
    }
    return {};
  }

 private:
  struct Entry {
    std::optional<std::string> session_id;
    async::OneshotSender<Reply> reply;
    std::optional<std::string_view> session() const {
      if (!session_id) return std::nullopt;
      return std::string_view(*session_id);
    }
  };
  struct State {
    State(std::shared_ptr<const base::Clock> clock, ReplyHubTexts t)
        : closed(std::move(clock)), texts(t) {}
    std::mutex pending_mu;
    StringKeyMap<Entry> pending;
    ClosedIds closed;
    std::mutex settle_mu;
    std::shared_ptr<SettleCallback> on_settle;
    std::shared_ptr<WithdrawCallback> on_withdraw;
    const ReplyHubTexts texts;
  };

  // The callback in `member`, when one is set; called with no lock held.
  template <class Callback>
  std::shared_ptr<Callback> slot(std::shared_ptr<Callback> State::*member) const {
    std::shared_ptr<Callback> callback;
    {
      std::lock_guard lock(state_->settle_mu);
      callback = (*state_).*member;
    }
    if (callback && !*callback) callback.reset();
    return callback;
  }

  // Takes the pending entry of `id` out, if there is one.
  std::optional<Entry> take(std::string_view id) const {
    std::lock_guard lock(state_->pending_mu);
    auto it = state_->pending.find(id);
    if (it == state_->pending.end()) return std::nullopt;
    std::optional<Entry> out(std::move(it->second));
    state_->pending.erase(it);
    return out;
  }

  std::shared_ptr<State> state_;
};

// Cancels `id` in `hub` when the waiting call is dropped or cancelled;
// disarmed once the wait ended as its caller wants.
template <class Hub>
struct WithdrawGuard {
  const Hub& hub;
  const std::string& id;
  bool armed = true;
  ~WithdrawGuard() {
    if (armed) hub.cancel(id);
  }
};

}  // namespace brelm::tools
