// Test helpers of the server's stores (test-only, inline: little code over
// headers their tests parse anyway).
//
// Stepper: an executor the test runs by hand. Tasks started on it run only
// inside step(), which runs every ready handler and returns how many ran, so
// a test knows that a task has done all it can (or that none was started).
//
// StubSession: a session registered in an actor registry without an actor:
// the test holds the other ends of its channels, reads the operations sent
// to it and publishes its events and status itself.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "actor/registry.h"
#include "persistence/session_log.h"
#include "protocol/session_channels.h"

namespace brelm::server::test {

struct Stepper {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      ctx.get_executor()};

  boost::asio::any_io_executor executor() { return ctx.get_executor(); }
  size_t step() { return ctx.poll(); }
};

struct StubSession {
  std::string id;
  protocol::SessionChannels channels;
  std::shared_ptr<persistence::SessionLog> log;

  // The operations sent to the session so far.
  std::vector<protocol::op::Op> ops() {
    std::vector<protocol::op::Op> out;
    for (;;) {
      auto op = channels.ops_rx.try_recv();
      if (!op) return out;
      out.push_back(std::move(*op));
    }
  }
  void emit(protocol::event::Event e) { (void)channels.events.send(std::move(e)); }
  // Ends the session's broadcast: followers see it closed once the registry
  // has let go of the entry too.
  void close_events() { channels.events = async::BroadcastSender<protocol::event::Event>(); }
};

// Registers a stub under `id`; its log is a fresh in-memory log.
inline std::unique_ptr<StubSession> stub_session(actor::ActorRegistry& registry, std::string id,
                                                 actor::SessionMetadata metadata = {}) {
  auto s = std::make_unique<StubSession>();
  s->id = id;
  s->channels = protocol::make_session_channels();
  s->log = persistence::SessionLog::in_memory_with_id(base::Uuid::new_v4());
  auto entry = std::make_shared<actor::AgentEntry>();
  entry->handles.op_tx = s->channels.ops;
  entry->handles.status_rx = s->channels.status_rx;
  entry->handles.events = s->channels.events;
  entry->handles.ordered_tx = s->channels.events_in;
  entry->log = s->log;
  entry->log_id = s->log->session_id().to_string();
  entry->metadata = std::move(metadata);
  if (!registry.insert_if_absent(std::move(id), std::move(entry))) return nullptr;
  return s;
}

inline protocol::event::Event turn_ended(protocol::event::TurnEndReason::Kind kind) {
  protocol::event::TurnEnded ended;
  ended.reason.kind = kind;
  return protocol::event::Event{protocol::event::EventValue(std::move(ended))};
}

}  // namespace brelm::server::test
