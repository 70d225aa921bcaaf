// A session's compaction guard held for the length of a scope: compaction
// and rewind take it, so that of the two, or of two of either, on one
// session exactly one proceeds. Released on every way out, also when the
// request's coroutine is destroyed at an await.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "actor/registry.h"
#include "protocol/web_api.h"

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

// None when the session is quiet enough to compact or rewind: `guard` is
// held, no turn runs and no prompt waits; else the refusal. `act` ends the
// refusals' advice ("compacting", "rewinding").
std::optional<protocol::RemoteResult> refuse_unless_quiet(const actor::ActorRegistry& registry,
                                                          const std::string& key,
                                                          const CompactGuard& guard,
                                                          std::string_view act);

}  // namespace brelm::rpc::internal
