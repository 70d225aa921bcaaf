// The server's state over stores in memory (live sessions, logs, uploads,
// jobs) with a quick stand-in turn engine, for benchmarks of what answers
// clients.
#pragma once

#include <memory>

#include "actor/registry.h"
#include "actor/test_support.h"
#include "async/runtime.h"
#include "persistence/factory.h"
#include "server/file_store.h"
#include "server/job_store.h"
#include "server/state.h"

namespace brelm::bench {

inline server::AppStateParts in_memory_parts() {
  server::AppStateParts parts;
  parts.registry = std::make_shared<actor::ActorRegistry>();
  parts.log_factory = std::make_shared<persistence::InMemoryFactory>();
  parts.turn_runner = std::make_shared<actor::test::QuickRunner>();
  parts.file_store = std::make_shared<server::InMemoryFileStore>();
  parts.job_store = std::make_shared<server::InMemoryJobStore>();
  return parts;
}

}  // namespace brelm::bench
