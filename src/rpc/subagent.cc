// subagent/prompt and subagent/interrupt: a client addressing a
// continuable subagent child directly, by the (parent, child, mode)
// address that authorises it.
#include <utility>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "persistence/session_log.h"
#include "protocol/prompt.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/session_access.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "tools/agent_services.h"

namespace brelm::rpc::internal {
namespace {

namespace sl = session_log;
namespace msg = protocol::message;

// Answers a mode or parent that does not fit the child. A child with no metadata gets the
// not-found code below instead.
constexpr std::string_view kUnauthorized = "subagent/unauthorized";
constexpr std::string_view kSubagentNotFound = "subagent/not-found";

RemoteResult child_not_found(std::string_view child) {
  return RemoteResult::err(kSubagentNotFound, "subagent \"" + std::string(child) + "\" not found");
}

// None when the address names a continuable child of that parent.
boost::asio::awaitable<std::optional<RemoteResult>> authorize(const server::AppState& state,
                                                              const std::string& parent,
                                                              const std::string& child,
                                                              const std::string& mode) {
  // One answer serves two checks: the mode string the client sent, and further down the child's
  // own record.
  const RemoteResult wrong_mode =
      RemoteResult::err(kUnauthorized, "subagent mode does not match the supplied address");
  if (mode != "continuable") co_return wrong_mode;
  // Existence is checked before parentage, so an unknown child is "not found" whichever parent the
  // address names.
  std::optional<agent::ParentLink> link = co_await load_session_metadata(state, child);
  if (!link) co_return child_not_found(child);
  // The child records its parent by the log id; the client may name the
  // parent by the id it chose.
  if (!link->parent_session || server::session_key(*link->parent_session) != server::session_key(parent)) {
    co_return RemoteResult::err(kUnauthorized, "subagent does not belong to the supplied parent");
  }
  // Checked after the parent: a caller naming the wrong parent is told that, and not whether the
  // child is continuable.
  if (!link->continuable) co_return wrong_mode;
  co_return std::nullopt;
}

// A fresh prompt and a repeat of an accepted one get this same reply, so a client can resend a
// request id without handling a second kind of success.
json::Object prompt_reply(const std::string& request_id) {
  json::Object out;
  out.insert_or_assign("accepted", true);
  out.insert_or_assign("request_id", request_id);
  return out;
}

// An id the registry does not hold has no status and counts as not running.
bool is_running(const actor::ActorRegistry& registry, const std::string& id) {
  auto status = registry.get_status(id);
  return status && status->get() == actor::Status::kRunning;
}

}  // namespace

// Authorises the address, brings the child live, answers repeats, builds the message, then steers
// the running turn or queues a new one. Nothing is queued, logged or sent until the whole content
// has been accepted.
Reply handle_subagent_prompt(json::Value args, const server::AppState& state) {
  auto parsed = protocol::parse_record<protocol::SubagentPromptRequest>(args);
  if (!parsed) co_return bad_args("invalid args: ", parsed.error());
  const protocol::SubagentPromptRequest& request = *parsed;
  const std::string& child = request.child_session_id;
  std::optional<RemoteResult> refused =
      co_await authorize(state, request.parent_session_id, child, request.mode);
  if (refused) co_return std::move(*refused);
  // Without a spawner only a child already in the registry can be prompted; any other ends in the
  // not-found answer below. The parent goes in as its log key, the child as the client named it.
  if (state.spawner) {
    auto live = co_await state.spawner->ensure_child_live(server::session_key(request.parent_session_id), child);
    if (!live) co_return RemoteResult::err(kSubagentNotFound, live.error());
  }
  actor::ActorRegistry& registry = *state.registry;
  std::optional<async::Sender<actor::Op>> ops = registry.get_op(child);
  std::optional<actor::DisplayQueue> queue = registry.display_queue(child);
  if (!ops || !queue) co_return child_not_found(child);

  // May be null. Then no request counts as seen, no record is appended, and there is no write to
  // wait for.
  const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(child);
  // Reads the log anew on each call, so the second use, inside `push_new`, also sees records added
  // since the first. It captures locals by reference and must not outlive this call.
  auto seen = [&] {
    return log && agent::read_log(*log, [&](derive::Records r) {
             return server::request_seen(r, request.request_id);
           });
  };
  // Comes before the content and steer checks: a repeat already in the log is accepted even if the
  // turn it steered has ended since.
  if (seen()) co_return RemoteResult::ok(prompt_reply(request.request_id));

  // `blocks` becomes the message, `display` what the queue and the log record show, and
  // `steer_text` only tells whether a steer has any text. Text "a", an image and text "b" give
  // three blocks, three display parts and "ab".
  std::vector<msg::ContentBlock> blocks;
  std::vector<protocol::content::ContentBlock> display;
  std::string steer_text;
  for (const protocol::PromptContentPart& part : request.content) {
    if (const auto* text = std::get_if<protocol::PromptText>(&part.value)) {
      blocks.push_back(msg::ContentBlock::text(text->text));
      display.push_back(protocol::prompt_part_block(*text));
      steer_text += text->text;
    } else if (const auto* image = std::get_if<protocol::PromptImage>(&part.value)) {
      msg::ContentBlock block;
      block.value = msg::ImageData{image->media_type, image->data, image->name};
      blocks.push_back(std::move(block));
      display.push_back(protocol::prompt_part_block(*image));
    } else {
      co_return bad_request("file parts are not supported in subagent/prompt");
    }
  }
  // Only a prompt without parts stops here. A single text part holding "" still makes one block,
  // so it passes in queue delivery.
  if (blocks.empty()) co_return bad_request("prompt content is empty");
  protocol::Message message = protocol::Message::create(protocol::Role::kUser, std::move(blocks));
  message.rpc_id = request.request_id;

  const bool steer = request.delivery == protocol::PromptDelivery::kSteer;
  actor::Op op;
  if (steer) {
    if (!is_running(registry, child)) {
      co_return RemoteResult::err(protocol::rpc_code::kSteerUnavailable,
                                  "no active turn to steer; use delivery \"queue\" instead");
    }
    // An image alone leaves the joined text empty and is refused, as is a text part holding "".
    if (steer_text.empty()) {
      co_return bad_request("steer delivery requires text content; image not supported in steer");
    }
    op = actor::Op{protocol::op::Steer{std::move(message)}};
  } else {
    std::vector<protocol::Message> group;
    group.push_back(std::move(message));
    // The model selection is read from the registry now, as the prompt is queued, and travels with
    // the submit.
    op = actor::Op{protocol::op::Submit{std::move(group), registry.get_model_selection(child),
                                        request.client_time_zone}};
    protocol::SessionQueuedItem item;
    // The request id is the item's key, by which a failed send takes it out again. `display` is
    // copied into the item because the log record needs it too.
    item.item_id = request.request_id;
    item.session_id = child;
    item.content = display;
    // Twins of one request id push once: the checks repeat under the
    // queue's lock.
    if (queue->push_new(std::move(item), seen) != actor::DisplayQueue::PushOutcome::kPushed) {
      co_return RemoteResult::ok(prompt_reply(request.request_id));
    }
    // Reached only by the call whose push won, so twins of one request id do not each append a
    // record.
    if (log) {
      sl::LogEntryType record(sl::QueuePush{request.request_id, display});
      auto appended = co_await log->append(std::move(record));
      (void)appended;
    }
  }
  // Sent last: the actor may act on the op at once, and by then the item is in the queue and its
  // record handed to the log.
  auto sent = co_await ops->send(std::move(op));
  if (!sent) {
    // Without this the queue would go on showing a prompt the actor never received. A steer pushed
    // nothing, so it has nothing to take back.
    if (!steer) queue->remove(request.request_id);
    co_return internal_error("agent shut down");
  }
  // Taken once its record is in the child's log file.
  if (log) co_await log->written();
  co_return RemoteResult::ok(prompt_reply(request.request_id));
}

// Takes the same address check as a prompt but never brings a child live: one that is not
// registered has no turn to cancel.
Reply handle_subagent_interrupt(json::Value args, const server::AppState& state) {
  auto parsed = protocol::parse_record<protocol::SubagentInterruptRequest>(args);
  if (!parsed) co_return bad_args("invalid args: ", parsed.error());
  const protocol::SubagentInterruptRequest& request = *parsed;
  std::optional<RemoteResult> refused = co_await authorize(
      state, request.parent_session_id, request.child_session_id, request.mode);
  if (refused) co_return std::move(*refused);
  const actor::ActorRegistry& registry = *state.registry;
  std::optional<async::Sender<actor::Op>> ops = registry.get_op(request.child_session_id);
  // An idle or unregistered child skips the send and is still accepted, so interrupting twice, or
  // just after the turn ended, is no error.
  if (ops && is_running(registry, request.child_session_id)) {
    actor::Op op{protocol::op::Cancel{}};
    auto sent = co_await ops->send(std::move(op));
    if (!sent) co_return internal_error("agent shut down");
  }
  // Says that a cancel was handed over or that nothing was running; it does not wait for the turn
  // to end.
  co_return accepted();
}

}  // namespace brelm::rpc::internal
