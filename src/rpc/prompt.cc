// session/prompt: a client's new input for a session, queued for a turn of
// its own or steered into the running one.
#include <utility>

#include "actor/registry.h"
#include "agent/log_visitors.h"
#include "base/utf8.h"
#include "persistence/session_log.h"
#include "protocol/prompt.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "rpc/skills.h"
#include "server/file_store.h"
#include "server/session_access.h"
#include "server/state.h"
#include "session_log/entry.h"

namespace brelm::rpc::internal {

namespace sl = session_log;
namespace msg = protocol::message;

namespace {

json::Object prompt_reply(const std::string& request_id, bool queued) {
  json::Object out;
  out.insert_or_assign("accepted", true);
  if (queued) out.insert_or_assign("queued", true);
  out.insert_or_assign("request_id", request_id);
  return out;
}

// The parts as the model's blocks and as the clients' blocks, with what
// the later steps need of them.
struct Converted {
  std::vector<msg::ContentBlock> message;
  std::vector<protocol::content::ContentBlock> display;
  std::string steer_text;              // every text part, no separator
  std::vector<std::string> receipts;
};

// The receipts the prompt's file parts name.
std::vector<std::string> receipts_of(const protocol::SessionPromptRequest& request) {
  std::vector<std::string> receipts;
  for (const protocol::PromptContentPart& part : request.content) {
    if (const auto* file = std::get_if<protocol::PromptFile>(&part.value)) {
      receipts.push_back(file->receipt_id);
    }
  }
  return receipts;
}

// Fails with the receipt that does not resolve for the session.
base::Result<Converted, std::string> convert_parts(const protocol::SessionPromptRequest& request,
                                                   const UploadFiles& uploads) {
  Converted out;
  for (const protocol::PromptContentPart& part : request.content) {
    if (const auto* text = std::get_if<protocol::PromptText>(&part.value)) {
      out.message.push_back(msg::ContentBlock::text(text->text));
      out.display.push_back(protocol::prompt_part_block(*text));
      out.steer_text += text->text;
    } else if (const auto* image = std::get_if<protocol::PromptImage>(&part.value)) {
      msg::ContentBlock block;
      block.value = msg::ImageData{image->media_type, image->data, image->name};
      out.message.push_back(std::move(block));
      out.display.push_back(protocol::prompt_part_block(*image));
    } else {
      const auto& file = std::get<protocol::PromptFile>(part.value);
      const auto found = uploads.find(file.receipt_id);
      if (found == uploads.end()) return base::Fail(file.receipt_id);
      const msg::FileRef& ref = found->second;
      msg::ContentBlock block;
      block.value = ref;
      out.message.push_back(std::move(block));
      out.display.push_back(protocol::file_block(file, ref.name, ref.bytes));
      out.receipts.push_back(file.receipt_id);
    }
  }
  return out;
}

// The rendered text of the skill a queued prompt invokes, found by exact
// name among the session's skills (read afresh); the reply's message when
// there is none or its body is empty.
boost::asio::awaitable<base::Result<std::string, std::string>> render_invoked_skill(
    const server::AppState& state, const std::string& session_id, const std::string& name) {
  const std::filesystem::path workspace = session_workspace_root(state, session_id);
  const std::filesystem::path home = state.config.paths.home;
  std::optional<ScannedSkill> found = co_await lookup_session_skill(state, workspace, name);
  if (!found) co_return base::Fail("unknown skill: " + name);
  if (base::trim_white_space(found->body).empty()) {
    co_return base::Fail("skill '" + name + "' has an empty instruction body");
  }
  std::optional<std::string> base_dir;
  if (found->entry.path) base_dir = std::filesystem::path(*found->entry.path).parent_path().native();
  const std::string body = agent_tools::resolve_path_tokens(found->body, home, workspace);
  co_return agent_tools::render_skill_content(name, body, base_dir);
}

}  // namespace

Reply handle_prompt(json::Value args, const server::AppState& state) {
  auto parsed = protocol::parse_record<protocol::SessionPromptRequest>(args);
  if (!parsed) co_return bad_args("invalid args: ", parsed.error());
  protocol::SessionPromptRequest& request = *parsed;
  std::string address = request.session_id;
  const bool routed = co_await await_session_op(state, std::move(address));
  if (routed) co_return agent_busy(request.session_id);
  address = request.session_id;
  const Resolved resolved = co_await resolve_live_session(state, std::move(address));
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  const std::string& key = resolved.key;
  actor::ActorRegistry& registry = *state.registry;
  if (registry.is_compacting(key)) co_return bad_request("session is compacting; try again in a moment");
  std::optional<async::Sender<actor::Op>> ops = registry.get_op(key);
  if (!ops) co_return not_found();

  const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(key);
  auto seen = [&] {
    return log && agent::read_log(*log, [&](derive::Records r) {
             return server::request_seen(r, request.request_id);
           });
  };
  // A prompt is taken once its record is in the log's file: a process
  // that dies right after the answer still owes it (the queue it rebuilds
  // at the next start holds it).
  if (seen()) {
    co_await retire_uploads(state, request.session_id, request.request_id);
    if (log) co_await log->written();
    co_return RemoteResult::ok(prompt_reply(request.request_id, false));
  }
  if (request.content.empty()) co_return bad_request("prompt content is empty");
  std::vector<std::string> receipts = receipts_of(request);
  const UploadFiles uploads = co_await resolve_upload_files(state, request.session_id, std::move(receipts));
  auto converted = convert_parts(request, uploads);
  if (!converted) {
    co_return bad_request("file receipt '" + converted.error() +
                          "' was not uploaded for this session");
  }
  if (converted->message.empty()) co_return bad_request("prompt content is empty");
  const bool steer = request.mode == protocol::PromptDelivery::kSteer;
  std::optional<protocol::Message> skill_message;
  if (request.skill) {
    if (steer) co_return bad_request("skill invocation requires mode \"queue\"; steer is text-only");
    auto rendered = co_await render_invoked_skill(state, request.session_id, *request.skill);
    if (!rendered) co_return bad_request(std::move(rendered.error()));
    skill_message = protocol::Message::create(protocol::Role::kUser,
                                              {msg::ContentBlock::text(std::move(*rendered))});
    skill_message->source = protocol::source::MessageSource{protocol::source::Skill{*request.skill}};
  }
  const std::optional<protocol::ModelSelection> model = registry.get_model_selection(key);

  protocol::Message message = protocol::Message::create(protocol::Role::kUser, converted->message);
  message.rpc_id = request.request_id;
  actor::Op op;
  if (steer) {
    auto status = registry.get_status(key);
    if (!status || status->get() != actor::Status::kRunning) {
      co_return RemoteResult::err(protocol::rpc_code::kSteerUnavailable,
                                  "no active turn to steer; use mode \"queue\" instead");
    }
    if (converted->steer_text.empty()) {
      co_return bad_request("steer mode requires text content; image/file not supported in steer");
    }
    op = actor::Op{protocol::op::Steer{std::move(message)}};
  } else {
    std::vector<protocol::Message> group;
    group.push_back(std::move(message));
    if (skill_message) group.push_back(std::move(*skill_message));
    op = actor::Op{protocol::op::Submit{std::move(group), model, request.client_time_zone}};
    std::optional<actor::DisplayQueue> queue = registry.display_queue(key);
    if (!queue) co_return not_found();
    protocol::SessionQueuedItem item;
    item.item_id = request.request_id;
    item.session_id = key;
    item.content = converted->display;
    // Twins of one request id push once: the checks repeat under the
    // queue's lock.
    const actor::DisplayQueue::PushOutcome pushed = queue->push_new(std::move(item), seen);
    if (pushed == actor::DisplayQueue::PushOutcome::kSeen) {
      co_await retire_uploads(state, request.session_id, request.request_id);
    }
    if (pushed != actor::DisplayQueue::PushOutcome::kPushed) {
      // Its twin's record may still be on its way to the file.
      if (log) co_await log->written();
      co_return RemoteResult::ok(
          prompt_reply(request.request_id, pushed == actor::DisplayQueue::PushOutcome::kQueued));
    }
    if (log) {
      sl::LogEntryType record(sl::QueuePush{request.request_id, converted->display});
      auto appended = co_await log->append(std::move(record));
      (void)appended;
    }
  }
  // Whether a turn ran before this prompt was sent: only then can the
  // prompt wait behind it. Read after the send, a turn the prompt started
  // itself, not yet at taking it from the queue, would make a prompt to an
  // idle session flash as queued.
  const bool ran_before = [&] {
    auto status = registry.get_status(key);
    return status && status->get() == actor::Status::kRunning;
  }();
  auto sent = co_await ops->send(std::move(op));
  if (!sent) {
    if (!steer) {
      if (auto queue = registry.display_queue(key)) queue->remove(request.request_id);
    }
    co_return internal_error("agent shut down");
  }
  // A prompt queued behind a running turn: the followers hear of the
  // queue now, not at the turn's next event (a turn waiting on the model
  // sends none for a while). An empty queue means the prompt was taken
  // already, by a turn of its own that says so.
  if (!steer && ran_before) {
    auto status = registry.get_status(key);
    std::optional<actor::DisplayQueue> queue = registry.display_queue(key);
    std::vector<protocol::SessionQueuedItem> items;
    if (queue) items = queue->items();
    if (status && status->get() == actor::Status::kRunning && !items.empty()) {
      for (protocol::SessionQueuedItem& item : items) item.is_steer = false;
      registry.emit_event(key, actor::Event{protocol::event::QueueChanged{std::move(items)}});
    }
  }
  co_await bind_uploads(state, request.session_id, converted->receipts, request.request_id);
  // An untitled session takes its fallback title from the prompt once the
  // model answers the prompt's turn (the turn's title task): a prompt whose
  // turn fails first names nothing.
  if (log) co_await log->written();
  co_return RemoteResult::ok(prompt_reply(request.request_id, false));
}

}  // namespace brelm::rpc::internal
