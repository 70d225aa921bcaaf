// ApprovalHub: the one place where a call that needs the user's consent
// waits for the decision, and where a decision from any client reaches the
// waiting call. One hub per process; copies share all state.
//
// Per approval id: unknown -> pending (register admitted it) -> decided
// (decide delivered) or cancelled (cancel, or decide found the waiter gone)
// -> unknown again once a later recording finds it 3600 s old. The closed
// ids are remembered so that a late or repeated answer gets a precise
// error; pruning runs only when an outcome is recorded.
//
// Thread-safety: every operation may be called from any thread; none
// suspends. The pending map, the closed map and the settle slot each have
// their own short-held mutex and no operation holds two at once; the settle
// callback runs with no hub lock held, so it may call back into the hub.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "async/channel.h"
#include "async/oneshot.h"
#include "base/clock.h"
#include "base/result.h"
#include "tools/approval.h"

namespace brelm::tools {

// The outcome remembered for a settled id.
enum class Closed : std::uint8_t { kDecided = 0, kCancelled = 1 };

// The time a settled id is remembered.
inline constexpr std::chrono::seconds kClosedMemory{3600};

// Remembers settled ids for kClosedMemory. Shared with the question hub of
// the agent tools, which follows the same rule. Thread-safe.
class ClosedIds {
 public:
  explicit ClosedIds(std::shared_ptr<const base::Clock> clock);
  ~ClosedIds();
  // Prunes entries at least kClosedMemory old (whole seconds), then records
  // `id` with `outcome` at the current time.
  void remember(const std::string& id, Closed outcome);
  std::optional<Closed> find(std::string_view id) const;

 private:
  struct State;
  std::shared_ptr<const base::Clock> clock_;
  std::unique_ptr<State> state_;
};

class ApprovalHub {
 public:
  // (approval id, session id or none, "allow" or "deny")
  using SettleCallback = std::function<void(std::string_view, std::optional<std::string_view>,
                                            std::string_view)>;

  explicit ApprovalHub(std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Admits a pending entry; false (and the responder closed unused) when
  // the id was settled already or the waiter is gone. An entry with the same
  // id is replaced and its waiter sees a closed channel.
  bool register_pending(std::string id, std::optional<std::string> session_id,
                        async::OneshotSender<ApprovalResponse> responder) const;
  // Delivers the decision. Errors (each followed by the id):
  // "duplicate decision for approval: ", "approval expired or was
  // cancelled before it was decided: ", "unknown approval id: ".
  base::Result<void, std::string> decide(std::string_view id, ApprovalResponse response) const;
  // Withdraws a pending entry (its waiter sees a closed channel) and
  // remembers the id as cancelled, unless it was decided.
  void cancel(std::string_view id) const;
  // Replaces the callback told of every successful decision.
  void set_on_settle(std::shared_ptr<SettleCallback> callback) const;

  // Entries pending now (for tests and diagnostics).
  std::size_t pending_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The approval sink of every session the process serves: turns a request
// into a PendingApproval notice on a bounded channel of 16, waits without a
// time limit for the hub to deliver the decision, and cancels the request
// in the hub when the waiting call is dropped.
class HubApprovalSink final : public ApprovalSink {
 public:
  static constexpr std::size_t kNoticeCapacity = 16;

  // The sink, the receiving end of its notice channel (for the one
  // consumer), and the hub whose state the sink shares.
  static std::tuple<std::shared_ptr<HubApprovalSink>, async::Receiver<PendingApproval>,
                    ApprovalHub>
  create(std::shared_ptr<const base::Clock> clock = base::real_clock());

  HubApprovalSink(async::Sender<PendingApproval> notices, ApprovalHub hub)
      : notices_(std::move(notices)), hub_(std::move(hub)) {}

  // Errors: "approval channel closed -- no consumer", "approval reply
  // dropped".
  asio::awaitable<ApprovalResult> request_with_source(
      std::optional<std::string> session_id, std::string tool_name, const json::Value& arguments,
      std::optional<protocol::ApprovalSource> source) override;

 private:
  async::Sender<PendingApproval> notices_;
  ApprovalHub hub_;
};

}  // namespace brelm::tools
