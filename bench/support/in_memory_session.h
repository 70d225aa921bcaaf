// A top-level session with an in-memory log, for benchmarks that need a
// parent to hang children from.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor/session.h"
#include "persistence/session_log.h"

namespace brelm::bench {

// Registers the session in `registry`, served by `runner`; its id.
inline boost::asio::awaitable<std::string> in_memory_session(
    actor::ActorRegistry& registry, std::shared_ptr<turn_runner::TurnRunner> runner) {
  auto log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  std::string id = log->session_id().to_string();
  config::Config config;
  (void)co_await actor::session_create(registry, std::move(config), id, actor::SessionMetadata{},
                                       std::move(runner), std::move(log));
  co_return id;
}

}  // namespace brelm::bench
