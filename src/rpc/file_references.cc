// file-references/list: the paths of a session's workspace that match what
// the user typed after "@".
#include <filesystem>
#include <utility>

#include "actor/registry.h"
#include "file_reference/service.h"
#include "protocol/admin_requests.h"
#include "protocol/records.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"

namespace brelm::rpc::internal {

Reply handle_file_references_list(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::FileReferencesListRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // A session that cannot be made live is searched in the home folder.
  std::string address = request->session_id;
  const Resolved resolved = co_await resolve_live_session(state, std::move(address));
  const std::string key = resolved.key.empty() ? request->session_id : resolved.key;
  std::filesystem::path workspace = state.config.paths.home;
  if (state.registry) {
    if (auto meta = state.registry->get_metadata(key); meta && meta->cwd) workspace = *meta->cwd;
  }
  std::vector<protocol::FileReferenceCandidate> found;
  if (state.file_references) {
    found = co_await state.file_references->list(std::move(workspace), std::move(request->query));
  }
  json::Array out;
  out.reserve(found.size());
  for (const protocol::FileReferenceCandidate& c : found) out.push_back(protocol::record_value(c));
  co_return RemoteResult::ok(json::Value(std::move(out)));
}

}  // namespace brelm::rpc::internal
