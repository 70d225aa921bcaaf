// session/update-queue: edit, remove, promote to a steer, or send as a turn
// of its own a prompt that is queued on a session and that no turn has
// taken yet.
//
// The inbox decides whether an item is still pending: its operations find
// and change the item's group under the inbox's lock, so an item the actor
// claims at the same moment is either changed here or reported as no
// longer pending, never both. The display queue follows afterwards.
#include <utility>

#include "actor/registry.h"
#include "base/utf8.h"
#include "persistence/session_log.h"
#include "protocol/content.h"
#include "protocol/records.h"
#include "protocol/session_event.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/file_store.h"
#include "server/state.h"
#include "session_log/entry.h"

namespace brelm::rpc::internal {
namespace {

namespace sl = session_log;
namespace content = protocol::content;

RemoteResult not_pending() {
  return RemoteResult::err(protocol::rpc_code::kQueueItemNotFound, "queued item is no longer pending");
}
RemoteResult empty_edit() {
  return bad_request("queue edit content must include non-whitespace text or an attachment");
}

bool has_attachment(const std::vector<content::ContentBlock>& blocks) {
  for (const content::ContentBlock& block : blocks) {
    if (std::holds_alternative<content::Image>(block.value) ||
        std::holds_alternative<content::File>(block.value)) {
      return true;
    }
  }
  return false;
}

// The state of one call: the request and the live session it acts on.
struct QueueCall {
  const server::AppState& state;
  const protocol::SessionUpdateQueueRequest& request;
  std::string key;
  turn_runner::Inbox inbox;
  async::Sender<actor::Op> ops;
  actor::DisplayQueue queue;

  // The message of `blocks` (none for blocks without content), its files
  // resolved for the session first, and the first receipt that did not
  // resolve.
  struct Converted {
    std::optional<protocol::Message> message;
    std::optional<std::string> missing;
  };
  boost::asio::awaitable<Converted> to_message(const std::vector<content::ContentBlock>& blocks) const {
    std::vector<std::string> receipts;
    for (const content::ContentBlock& block : blocks) {
      if (const auto* file = std::get_if<content::File>(&block.value)) receipts.push_back(file->receipt_id);
    }
    const std::vector<std::string> wanted = receipts;
    const UploadFiles files = co_await resolve_upload_files(state, request.session_id, std::move(receipts));
    Converted out;
    for (const std::string& receipt : wanted) {
      if (!files.contains(receipt)) {
        out.missing = receipt;
        break;
      }
    }
    out.message = content::wire_blocks_to_message(
        blocks, request.item_id, [&](const std::string& receipt) -> std::optional<protocol::message::FileRef> {
          if (auto it = files.find(receipt); it != files.end()) return it->second;
          return std::nullopt;
        });
    co_return out;
  }

  // The end of every action that changed the queue: the record (a failed
  // append changes nothing the client sees), then the whole queue to the
  // followers.
  boost::asio::awaitable<RemoteResult> finish(std::optional<sl::LogEntryType> record) {
    actor::ActorRegistry& registry = *state.registry;
    const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(key);
    if (log && record) {
      auto appended = co_await log->append(std::move(*record));
      (void)appended;
    }
    std::vector<protocol::SessionQueuedItem> items = queue.items();
    for (protocol::SessionQueuedItem& item : items) {
      item.session_id = request.session_id;
      item.is_steer = false;
    }
    registry.emit_event(key, actor::Event{protocol::event::QueueChanged{std::move(items)}});
    co_return accepted();
  }

  boost::asio::awaitable<void> drop_item() {
    queue.remove(request.item_id);
    co_await retire_uploads(state, request.session_id, request.item_id);
  }

  boost::asio::awaitable<RemoteResult> remove() {
    if (!inbox.remove_next_turn(request.item_id)) co_return not_pending();
    co_await drop_item();
    sl::LogEntryType record(sl::QueueRemove{request.item_id});
    RemoteResult out = co_await finish(std::move(record));
    co_return out;
  }

  boost::asio::awaitable<RemoteResult> edit(const std::vector<content::ContentBlock>& blocks) {
    if (!has_attachment(blocks) && !protocol::history::has_non_blank_text(blocks)) {
      co_return empty_edit();
    }
    Converted converted = co_await to_message(blocks);
    if (converted.missing) {
      co_return bad_request("file receipt '" + *converted.missing + "' was not uploaded for this session");
    }
    std::optional<protocol::Message> message = std::move(converted.message);
    if (!message) co_return empty_edit();
    if (!inbox.replace_next_turn(request.item_id, std::move(*message))) co_return not_pending();
    queue.replace_content(request.item_id, blocks);
    sl::LogEntryType record(sl::QueueEdit{request.item_id, blocks});
    RemoteResult out = co_await finish(std::move(record));
    co_return out;
  }

  boost::asio::awaitable<RemoteResult> steer() {
    actor::ActorRegistry& registry = *state.registry;
    auto status = registry.get_status(key);
    if (!status || status->get() != actor::Status::kRunning) {
      co_return RemoteResult::err(protocol::rpc_code::kSteerUnavailable,
                                  "current turn no longer accepts steering");
    }
    std::optional<protocol::Message> message;
    const std::vector<protocol::SessionQueuedItem> items = queue.items();
    for (const protocol::SessionQueuedItem& item : items) {
      if (item.item_id != request.item_id) continue;
      Converted converted = co_await to_message(item.content);
      message = std::move(converted.message);
      break;
    }
    if (!message) co_return not_pending();
    if (base::trim_white_space(message->text()).empty()) {
      co_return bad_request("steer mode requires text content; image/file not supported in steer");
    }
    std::optional<std::vector<protocol::Message>> group = inbox.take_next_turn(request.item_id);
    if (!group) co_return not_pending();
    for (protocol::Message& m : *group) {
      actor::Op op{protocol::op::Steer{std::move(m)}};
      auto sent = co_await ops.send(std::move(op));
      if (!sent) co_return internal_error("agent shut down");
    }
    co_await drop_item();
    sl::LogEntryType record(sl::QueueRemove{request.item_id});
    RemoteResult out = co_await finish(std::move(record));
    co_return out;
  }

  // The item's prompt, alone, starts a turn now (or runs after the turn
  // that runs, where it stands in the queue, shown there no longer
  // waiting): what else waits goes on waiting. Only a waiting item is
  // sent; of two sends of one, exactly one starts it. No record: the log
  // owes the prompt until the turn's message carries its id, so a process
  // that ends before then leaves it waiting, not lost.
  boost::asio::awaitable<RemoteResult> send() {
    switch (inbox.release(request.item_id)) {
      case turn_runner::Inbox::Release::kNotQueued:
        co_return not_pending();
      case turn_runner::Inbox::Release::kNotHeld:
        co_return RemoteResult::err(protocol::rpc_code::kConflict,
                                    "queued item is not waiting to be sent: it goes with the next turn");
      case turn_runner::Inbox::Release::kReleased:
        break;
    }
    queue.release(request.item_id);
    actor::ActorRegistry& registry = *state.registry;
    protocol::op::Submit submit{{}, registry.get_model_selection(key), std::nullopt};
    submit.leaves_waiting = true;
    actor::Op op{std::move(submit)};
    auto sent = co_await ops.send(std::move(op));
    if (!sent) co_return internal_error("agent shut down");
    RemoteResult out = co_await finish(std::nullopt);
    co_return out;
  }
};

}  // namespace

Reply handle_update_queue(json::Value args, const server::AppState& state) {
  auto parsed = protocol::parse_record<protocol::SessionUpdateQueueRequest>(args);
  if (!parsed) co_return bad_args("invalid args: ", parsed.error());
  const protocol::SessionUpdateQueueRequest& request = *parsed;
  // A continuable child takes queue changes; another child's input goes
  // through its parent.
  std::optional<agent::ParentLink> link = co_await load_session_metadata(state, request.session_id);
  if (link && !link->continuable) co_return agent_busy(request.session_id);
  const Resolved resolved = co_await resolve_live_session(state, request.session_id);
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);

  const actor::ActorRegistry& registry = *state.registry;
  std::optional<async::Sender<actor::Op>> ops = registry.get_op(resolved.key);
  std::optional<turn_runner::Inbox> inbox = registry.inbox(resolved.key);
  std::optional<actor::DisplayQueue> queue = registry.display_queue(resolved.key);
  if (!ops || !inbox || !queue) co_return not_found();
  QueueCall call{state, request, resolved.key, std::move(*inbox), std::move(*ops),
                       std::move(*queue)};
  switch (request.action.value.index()) {
    case 0: {
      const std::vector<content::ContentBlock>& blocks = std::get<0>(request.action.value).content;
      RemoteResult out = co_await call.edit(blocks);
      co_return out;
    }
    case 1: {
      RemoteResult out = co_await call.remove();
      co_return out;
    }
    case 2: {
      RemoteResult out = co_await call.steer();
      co_return out;
    }
    default: {
      RemoteResult out = co_await call.send();
      co_return out;
    }
  }
}

}  // namespace brelm::rpc::internal
