/*
 * Implements the handle's ownership of a running cell: moves pass that duty on, and destruction or
 * replacement sends a Terminate unless the Done has been seen.
 */
#include "code_protocol/runtime.h"

#include <utility>

namespace brelm::code_protocol {

CellHandle::CellHandle(std::string cell_id, async::Receiver<CellEvent> events,
                       async::UnboundedSender<CellCommand> commands)
    : cell_id_(std::move(cell_id)), events_(std::move(events)), commands_(std::move(commands)) {}

CellHandle::CellHandle(CellHandle&& other) noexcept
    : cell_id_(std::move(other.cell_id_)),
      events_(std::move(other.events_)),
      commands_(std::move(other.commands_)),
      finished_(std::exchange(other.finished_, true)) {}

CellHandle& CellHandle::operator=(CellHandle&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten: it needs the old cell's command queue.
    terminate_unless_finished();
    cell_id_ = std::move(other.cell_id_);
    events_ = std::move(other.events_);
    commands_ = std::move(other.commands_);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

CellHandle::~CellHandle() { terminate_unless_finished(); }

void CellHandle::terminate_unless_finished() {
  // A default-constructed handle is unfinished but has no valid sender, hence the second test.
  if (finished_ || !commands_.valid()) return;
  finished_ = true;
  // A closed queue means the cell is gone already: nothing to stop.
  (void)commands_.send(CellCommand{CellCommand::Terminate{"cell handle dropped"}});
}

boost::asio::awaitable<std::optional<CellEvent>> CellHandle::next_event() {
  std::optional<CellEvent> event = co_await events_.recv();
  // Only a Done finishes the handle; a queue that ends without one leaves the drop rule in force.
  if (event && std::holds_alternative<CellEvent::Done>(event->value)) finished_ = true;
  co_return event;
}

bool CellHandle::send(CellCommand command) {
  if (!commands_.valid()) return false;
  auto sent = commands_.send(std::move(command));
  return sent.ok();
}

}  // namespace brelm::code_protocol
