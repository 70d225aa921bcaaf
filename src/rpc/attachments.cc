// session/get-attachment: one stored attachment of a session, its
// description and its bytes (base64), when the upload store knows it for
// that session.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "async/runtime.h"
#include "base/encoding.h"
#include "base/opened_file.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/file_store.h"
#include "server/state.h"

namespace brelm::rpc::internal {

namespace {

// Shared by the refusals for an unreferenced, missing or oversized attachment; the message tells
// them apart.
constexpr std::string_view kInvalid = "session/attachment-invalid";
// The description is a few keys; the bytes at most what an upload may be.
constexpr uint64_t kMaxDescriptionBytes = 1u << 20;
// 100 MiB: 100 * 1024 * 1024 bytes.
constexpr uint64_t kMaxAttachmentBytes = 104'857'600;

RemoteResult invalid(std::string message) { return RemoteResult::err(kInvalid, std::move(message)); }

}  // namespace

// The upload store must first confirm that the attachment belongs to the session. Only then are
// the two files read, description before bytes, so a missing or broken description ends the call
// before the large read.
Reply handle_get_attachment(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionAttachmentRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  std::string address = request->session_id;
  const Resolved resolved = co_await resolve_live_session(state, std::move(address));
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  const std::string session_id = request->session_id;
  const std::string attachment_id = request->attachment_id;
  if (!state.file_store || !state.blocking) co_return invalid("attachment not referenced by this session");
  std::shared_ptr<server::FileStore> store = state.file_store;
  // Runs on the blocking pool, so it owns copies of both ids and a share of the store instead of
  // pointing into this coroutine.
  auto referenced = [store, session_id, attachment_id] {
    return store->resolve(session_id, attachment_id).has_value();
  };
  const bool known = co_await state.blocking->spawn_blocking(std::move(referenced));
  // Both ids become parts of a file path below, so they must pass this check before the path is
  // built. The answer is the same as for an unknown attachment.
  if (!known || !server::is_safe_session_id(session_id) || !server::is_safe_session_id(attachment_id)) {
    co_return invalid("attachment not referenced by this session");
  }
  // The store's own files, opened once and only where they really lie.
  const std::filesystem::path dir = state.config.paths.home / "attachments" / session_id;
  // The open, the capped read and the UTF-8 check run together in one blocking task. The caller
  // does not look at the error code: each failure here is answered as "attachment not found".
  auto read_description = [dir, name = attachment_id + ".json"]() -> base::Result<std::string, base::IoError> {
    auto file = base::open_file_beneath(dir, name);
    if (!file) return base::Fail(std::move(file.error()));
    auto text = base::read_regular_fd(file->fd.get(), kMaxDescriptionBytes);
    if (text && !base::is_valid_utf8(*text)) return base::Fail(base::IoError("not UTF-8", EILSEQ));
    return text;
  };
  auto description = co_await state.blocking->spawn_blocking(std::move(read_description));
  if (!description) co_return invalid("attachment not found");
  auto attachment = protocol::parse_record_text<protocol::Attachment>(*description);
  // The file was read but does not parse, which is a fault of the stored data and not of the
  // request, hence an internal error.
  if (!attachment) {
    co_return internal_error("failed to parse attachment metadata: " + attachment.error().message);
  }
  auto read_bytes = [dir, name = attachment_id + ".bin"]() -> base::Result<std::string, base::IoError> {
    auto file = base::open_file_beneath(dir, name);
    if (!file) return base::Fail(std::move(file.error()));
    return base::read_regular_fd(file->fd.get(), kMaxAttachmentBytes);
  };
  auto bytes = co_await state.blocking->spawn_blocking(std::move(read_bytes));
  if (!bytes) {
    // EFBIG is the one code told apart, for data over the limit passed to the read; other failures
    // to open or read count as not found.
    co_return invalid(bytes.error().code == EFBIG ? "attachment data too large" : "attachment data not found");
  }
  json::Object reply;
  reply.insert_or_assign("attachment", protocol::record_value(*attachment));
  // Base64 turns each 3 bytes into 4 characters, so an attachment of the full 100 MiB makes a
  // string of about 140 million characters, held in memory with the raw bytes.
  reply.insert_or_assign("data", base::base64_encode(*bytes));
  co_return RemoteResult::ok(std::move(reply));
}

}  // namespace brelm::rpc::internal
