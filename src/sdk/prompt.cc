// session/prompt: a host's session brought up under its own id (continued
// from its log when one exists, else created), followed, and given the
// host's message.
#include <utility>

#include "actor/registry.h"
#include "actor/session.h"
#include "async/runtime.h"
#include "base/utf8.h"
#include "log/log.h"
#include "persistence/factory.h"
#include "persistence/session_log.h"
#include "protocol/message.h"
#include "protocol/records.h"
#include "rpc/live.h"
#include "sdk/internal/connection.h"
#include "server/cold_cache.h"
#include "server/goal_driver.h"
#include "server/session_uuid.h"
#include "server/state.h"
#include "session_log/entry.h"

namespace brelm::sdk::internal {
namespace {

namespace asio = boost::asio;
namespace sl = session_log;
using protocol::sdk::JsonRpcFrame;

// The registry key of the session the host named, live and followed; or
// the message of why it could not be brought up.
struct BroughtUp {
  // The key the registry holds the session under. It can differ from the id the host sent when the
  // session was resolved as live, so callers go on with this key and not with the request's id.
  std::string key;
  std::string error;  // empty on success
};

// A new session under `id`: its log, its actor, its session_init record
// and, when initialize chose one, its model.
asio::awaitable<BroughtUp> create_session(const server::AppState& state, const std::string& id,
                                          const base::Uuid& uuid, Connection& conn) {
  std::optional<std::string> cwd;
  // A cwd that is only white space, such as "  ", counts as none: the log, the metadata and the
  // init record then carry no cwd, and the config keeps its own.
  if (conn.cwd && !base::trim_white_space(*conn.cwd).empty()) cwd = conn.cwd;
  // A copy to give away to the factory; cwd itself is still read below for the config, the
  // metadata and the init record.
  std::optional<std::string> log_cwd = cwd;
  persistence::StoreResult created = co_await state.log_factory->create_log(uuid, std::move(log_cwd));
  // Creation can fail in two ways: with an error, or with a success that holds no log. Only the
  // first has an error to read, hence the choice of message.
  if (!created || !*created) {
    co_return BroughtUp{{}, "failed to create session log: " +
                                (created ? std::string("no log") : created.error().message)};
  }
  std::shared_ptr<persistence::SessionLogStore> log = std::move(*created);
  const std::optional<std::string> original = server::original_id_of(id);
  if (original && state.cold_session_cache) state.cold_session_cache->record_original_id(uuid, *original);

  // This session's own copy, so that its cwd does not reach the shared config that other sessions
  // start from.
  config::Config config = state.config;
  if (cwd) config.session.cwd = *cwd;
  actor::SessionMetadata metadata;
  metadata.cwd = cwd;
  metadata.client_kind = "sdk";
  // Read before the config is moved into session_create below.
  metadata.sandbox_mode = config.security.sandbox_mode;
  metadata.approval_policy = config.security.approval_policy;
  metadata.plan_mode = config.session.plan_mode;
  actor::ActorRegistry registry = *state.registry;
  std::string key = id;
  // The actor gets the same log that the records below are appended to, so the pointer is shared
  // and not moved.
  auto session = co_await actor::session_create(registry, std::move(config), std::move(key),
                                                metadata, state.turn_runner, log);
  if (!session) {
    co_return BroughtUp{{}, "failed to spawn agent: " + std::string(session.error().message())};
  }
  if (state.goal_driver) state.goal_driver->watch(id, uuid);

  sl::SessionInit init;
  init.cwd = cwd;
  init.client_kind = "sdk";
  init.original_id = original;
  // From the state's config, since the local copy was moved into the actor.
  init.sandbox_mode = state.config.security.sandbox_mode;
  init.approval_policy = state.config.security.approval_policy;
  sl::LogEntryType init_entry(std::move(init));
  auto appended = co_await log->append(std::move(init_entry));
  (void)appended;  // the session runs without the record
  // Runs after the append above has been awaited, so the model is recorded after the attempt at
  // session_init.
  if (conn.model) {
    protocol::ModelSelection selection{conn.model->provider, conn.model->model,
                                       conn.model->reasoning_effort};
    co_await rpc::record_initial_model(state, id, *log, std::move(selection));
  }
  // Replaces whatever the connection still held under this id. Following starts last, once the
  // actor runs and the first records have been attempted.
  conn.forwarders.insert_or_assign(id, spawn_forwarders(state, id, std::nullopt, conn));
  co_return BroughtUp{id, {}};
}

// Live (made so from its log when it has one) and followed.
asio::awaitable<BroughtUp> bring_up(const server::AppState& state, const std::string& id,
                                    Connection& conn) {
  // Three ways on: busy ends in an error that names the holder, live is followed and returned, and
  // anything else falls through to the check for a log on disk.
  rpc::Resolved resolved = co_await rpc::resolve_live_session(state, id);
  if (resolved.outcome == rpc::LiveOutcome::kBusy) co_return BroughtUp{{}, rpc::busy_message(resolved.holder_pid)};
  if (resolved.outcome == rpc::LiveOutcome::kLive) {
    // Must come before the next line, which moves the key away.
    ensure_forwarders(state, resolved.key, conn);
    co_return BroughtUp{std::move(resolved.key), {}};
  }
  // No log that opens: a log that is missing is created; one that exists
  // but does not open is never written over.
  const base::Uuid uuid = server::session_uuid(id);
  const bool on_disk = co_await rpc::log_on_disk(state, uuid);
  if (!on_disk) {
    BroughtUp created = co_await create_session(state, id, uuid, conn);
    co_return created;
  }
  // Reached only when a log is on disk and yet no live session came of it. The open is tried for
  // the sake of its error message; even when it succeeds, the prompt is refused.
  persistence::StoreResult opened = co_await state.log_factory->open_log(uuid);
  if (!opened) co_return BroughtUp{{}, "failed to open session log: " + opened.error().message};
  co_return BroughtUp{{}, "failed to open session log: session not found"};
}

// The receipts the blocks' files name.
std::vector<std::string> receipts_of(const std::vector<protocol::sdk::SdkContentBlock>& blocks) {
  std::vector<std::string> out;
  for (const protocol::sdk::SdkContentBlock& block : blocks) {
    if (const auto* file = std::get_if<protocol::sdk::SdkFile>(&block.value)) out.push_back(file->receipt_id);
  }
  return out;
}

// Keeps the order of the blocks, but the result can be shorter than the input: with a text, a file
// of unknown receipt and an image, only the text and the image come out.
std::vector<protocol::message::ContentBlock> message_blocks(
    const std::vector<protocol::sdk::SdkContentBlock>& blocks, const rpc::UploadFiles& files,
    const std::string& session_id) {
  using protocol::message::ContentBlock;
  std::vector<ContentBlock> out;
  for (const protocol::sdk::SdkContentBlock& block : blocks) {
    const auto& value = block.value;
    if (const auto* text = std::get_if<protocol::sdk::SdkText>(&value)) {
      out.push_back(ContentBlock::text(text->text));
    } else if (const auto* reasoning = std::get_if<protocol::sdk::SdkReasoning>(&value)) {
      // Reasoning becomes an ordinary text block; the message no longer tells the two apart.
      out.push_back(ContentBlock::text(reasoning->text));
    } else if (const auto* image = std::get_if<protocol::sdk::SdkImage>(&value)) {
      ContentBlock b;
      b.value = protocol::message::ImageData{image->mime_type, image->data, std::nullopt};
      out.push_back(std::move(b));
    } else {
      // Whatever is not text, reasoning or image is taken to be a file. A new kind of block needs
      // its own branch above, or std::get throws here.
      const std::string& receipt = std::get<protocol::sdk::SdkFile>(value).receipt_id;
      const auto file = files.find(receipt);
      if (file == files.end()) {
        BRELM_WARN(kTarget, "SDK prompt: unknown file receipt '" + receipt + "' for session '" +
                                session_id + "'");
        continue;
      }
      ContentBlock b;
      // Copied, since two blocks may name the same receipt.
      b.value = file->second;
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace

// Each step that fails ends the request with an error frame, and exactly one of the returns
// consumes the id. Success is reported once the message is handed to the session's actor; nothing
// here waits for the turn it starts.
asio::awaitable<JsonRpcFrame> handle_sdk_prompt(json::RawJson id, const json::Value& params,
                                                const server::AppState& state, Connection& conn) {
  auto request = protocol::sdk::read_session_prompt_params(params);
  if (!request) {
    co_return error_frame(std::move(id), protocol::sdk::kInvalidParams,
                          "invalid session/prompt params: " + protocol::params_fault(request.error()));
  }
  BroughtUp up = co_await bring_up(state, request->session_id, conn);
  if (!up.error.empty()) co_return error_frame(std::move(id), protocol::sdk::kInternalError, std::move(up.error));
  // Bringing the session up yields only its key, so the actor's channel is looked up now, and the
  // session may be gone by then.
  std::optional<async::Sender<actor::Op>> ops = state.registry->get_op(up.key);
  if (!ops) co_return error_frame(std::move(id), kSessionError, "session not found");
  // The turn's notifications name the session as this prompt did.
  conn.names->use(up.key, request->session_id);
  std::vector<std::string> receipts = receipts_of(request->content_blocks);
  const rpc::UploadFiles files = co_await rpc::resolve_upload_files(state, up.key, std::move(receipts));
  protocol::Message message = protocol::Message::create(
      protocol::Role::kUser, message_blocks(request->content_blocks, files, up.key));
  // Taken before the message is moved into the group, because the reply needs it after the send.
  const std::string message_id = message.id.to_string();
  std::vector<protocol::Message> group;
  group.push_back(std::move(message));
  actor::Op op{protocol::op::Submit{std::move(group), std::nullopt, std::nullopt}};
  // The name the host used was registered above, before this send, so the notifications of the
  // turn can already find it.
  auto sent = co_await ops->send(std::move(op));
  if (!sent) co_return error_frame(std::move(id), kSessionError, "agent shut down");
  co_return JsonRpcFrame::success(std::move(id),
                                  json::Value(json::Object{{"message_id", json::Value(message_id)}}));
}

}  // namespace brelm::sdk::internal
