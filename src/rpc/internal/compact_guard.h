// A session's compaction guard held for the length of a scope: compaction
// and rewind take it, so that of the two, or of two of either, on one
// session exactly one proceeds. Released on every way out, also when the
// request's coroutine is destroyed at an await.
#pragma once

#include <memory>
#include <variant>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "actor/registry.h"
#include "rpc/live.h"
#include "protocol/web_api.h"

namespace brelm::server {
struct AppState;
}

namespace brelm::rpc::internal {

class CompactGuard {
 public:
  // Takes the guard; held() says whether it was free.
  CompactGuard(actor::ActorRegistry& registry, std::string key)
      : registry_(registry), key_(std::move(key)), held_(registry_.try_begin_compact(key_)) {}
  CompactGuard(const CompactGuard&) = delete;
  CompactGuard& operator=(const CompactGuard&) = delete;
  ~CompactGuard() { release(); }

  bool held() const { return held_; }
  void release() {
    if (held_) registry_.end_compact(key_);
    held_ = false;
  }

 private:
  actor::ActorRegistry& registry_;
  std::string key_;
  bool held_;
};

// A live session quiet enough to compact or rewind, its guard held, and
// the caller's hold of the session (rpc/live.h).
struct QuietSession {
  std::string key;
  std::shared_ptr<persistence::SessionLogStore> log;
  std::unique_ptr<CompactGuard> guard;
  SessionHold hold;
};

// Makes `session_id` live, takes its guard, and checks that no turn runs
// and no prompt waits; else the refusal, whose advice ends with `act`
// ("compacting", "rewinding").
boost::asio::awaitable<std::variant<QuietSession, protocol::RemoteResult>> take_quiet_session(
    const server::AppState& state, std::string session_id, std::string_view act);

}  // namespace brelm::rpc::internal
