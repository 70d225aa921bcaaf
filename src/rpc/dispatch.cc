/*
 * Maps a method name to its handler through one table built at compile time, and runs that handler
 * within the call. `dispatch` logs the call, finds the row by binary search and awaits the
 * handler, passing the arguments on where the method takes them. The search depends on the table's
 * byte order, which is checked during the build, so a misplaced or repeated row does not compile.
 * The table is constant, and no state is kept here between calls.
 */
#include "rpc/dispatch.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "log/log.h"
#include "rpc/internal/handlers.h"
#include "server/state.h"

namespace brelm::rpc {
namespace {

using internal::Reply;
using ArgsHandler = Reply (*)(json::Value, const server::AppState&);
using StateHandler = Reply (*)(const server::AppState&);

// A row fills one of the two handler slots. `dispatch` tries `with_args` first, so a row with both
// would never reach `without_args`.
struct Method {
  std::string_view name;
  ArgsHandler with_args = nullptr;
  StateHandler without_args = nullptr;  // the methods that take no arguments
};

// Every method name, sorted by bytes; those without a handler are not
// served by this build yet.
constexpr std::array kMethods = std::to_array<Method>({
    {"credentials/delete-record", internal::handle_credentials_delete_record},
    {"credentials/list-records", internal::handle_credentials_list_records},
    {"credentials/set-api-key", internal::handle_credentials_set_api_key},
    {"credentials/sign-out", internal::handle_credentials_sign_out},
    {"credentials/store-grant", internal::handle_credentials_store_grant},
    {"credentials/unset-api-key", internal::handle_credentials_unset_api_key},
    {"file-references/list", internal::handle_file_references_list},
    {"llm/connections/delete", internal::handle_routes_delete},
    {"llm/connections/list", internal::handle_routes_list},
    {"llm/connections/refresh-models", internal::handle_routes_refresh_models},
    {"llm/connections/upsert", internal::handle_routes_upsert},
    {"llm/models/list", nullptr, internal::handle_models_list},
    {"llm/presets/list", internal::handle_presets_list},
    {"mcp/approve-project", internal::handle_mcp_approve_project},
    {"mcp/auth", internal::handle_mcp_auth},
    {"mcp/auth/complete", internal::handle_mcp_auth_complete},
    {"mcp/delete", internal::handle_mcp_delete},
    {"mcp/enable", internal::handle_mcp_enable},
    {"mcp/get", internal::handle_mcp_get},
    {"mcp/list", internal::handle_mcp_list},
    {"mcp/reconnect", internal::handle_mcp_reconnect},
    {"mcp/reload", internal::handle_mcp_reload},
    {"mcp/sign-out", internal::handle_mcp_sign_out},
    {"mcp/upsert", internal::handle_mcp_upsert},
    {"session/answer-question", internal::handle_answer_question},
    {"session/approve", internal::handle_approve},
    {"session/behavior-trace", internal::handle_behavior_trace},
    {"session/cancel", internal::handle_cancel},
    {"session/cancel-question", internal::handle_cancel_question},
    {"session/compact", internal::handle_compact},
    {"session/create", internal::handle_create},
    {"session/delete", internal::handle_delete},
    {"session/fork", internal::handle_fork},
    {"session/get-attachment", internal::handle_get_attachment},
    {"session/list", internal::handle_list},
    {"session/open-workspace-path", internal::handle_open_workspace_path},
    {"session/page", internal::handle_page},
    {"session/prompt", internal::handle_prompt},
    {"session/refresh-title", internal::handle_refresh_title},
    {"session/rename", internal::handle_rename},
    {"session/rewind", internal::handle_rewind},
    {"session/search", internal::handle_search},
    {"session/select-model", internal::handle_select_model},
    {"session/update-config", internal::handle_update_config},
    {"session/update-queue", internal::handle_update_queue},
    {"skills/list", internal::handle_skills_list},
    {"skills/reload", internal::handle_skills_reload},
    {"subagent/interrupt", internal::handle_subagent_interrupt},
    {"subagent/prompt", internal::handle_subagent_prompt},
    {"system/capabilities", nullptr, internal::handle_capabilities},
    {"workspace/add", internal::handle_workspace_add},
    {"workspace/browse", internal::handle_workspace_browse},
    {"workspace/list", nullptr, internal::handle_workspace_list},
    {"workspace/pick", nullptr, internal::handle_workspace_pick},
    {"workspace/remove", internal::handle_workspace_remove},
    {"workspace/rename", internal::handle_workspace_rename},
});
// Adding or removing a row means changing this number, and the count given in the header with it.
static_assert(kMethods.size() == 56);

// Compares each name with the one before it. The strict `<` rejects duplicates as well as wrong
// order. In byte order a prefix comes first, so "mcp/auth" stands before "mcp/auth/complete", and
// '-' sorts before '/'.
consteval bool sorted_and_unique() {
  for (size_t i = 1; i < kMethods.size(); ++i) {
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_unique());

// `lower_bound` gives the first row not less than the name, which need not be a match: "mcp/aut"
// lands on "mcp/auth" and the comparison turns it into null. A name beyond the last row gives
// `end()`, which has to be tested before it is dereferenced. The pointer returned refers to the
// constant table and stays valid for the life of the program.
const Method* find_method(std::string_view name) {
  auto it = std::lower_bound(kMethods.begin(), kMethods.end(), name,
                             [](const Method& m, std::string_view n) { return m.name < n; });
  if (it == kMethods.end() || it->name != name) return nullptr;
  return &*it;
}

// The id as a debug form tells an absent id from a present one.
std::string debug_form(const std::optional<std::string>& id) {
  // The present form is quoted and escaped, so an id whose text is None logs as Some("None") and
  // cannot be mistaken for an absent one.
  if (!id) return "None";
  std::string out = "Some(";
  base::append_json_string(out, *id);
  out += ')';
  return out;
}

}  // namespace

// True for a row without a handler too, so it does not promise that `dispatch` will serve the
// name.
bool is_method_name(std::string_view name) { return find_method(name) != nullptr; }

// The name, id and arguments are taken by value, so the coroutine frame owns them across
// suspensions. `state` is held by reference and must outlive the awaitable.
boost::asio::awaitable<protocol::RemoteResult> dispatch(std::string name,
                                                        std::optional<std::string> request_id,
                                                        json::Value args,
                                                        const server::AppState& state) {
  // Logged before the lookup, so calls to unknown names leave a line too. The arguments stay out
  // because credential methods carry keys and tokens in them.
  BRELM_DEBUG("brelm::rpc", "rpc_unary dispatch",
              {{"endpoint", name}, {"request_id", debug_form(request_id)}});
  const Method* method = find_method(name);
  if (method != nullptr && method->with_args != nullptr) {
    protocol::RemoteResult result = co_await method->with_args(std::move(args), state);
    co_return result;
  }
  // Whatever arguments came with the call are dropped unread, so they cannot make such a method
  // fail.
  if (method != nullptr && method->without_args != nullptr) {
    protocol::RemoteResult result = co_await method->without_args(state);
    co_return result;
  }
  // Reached for an unknown name and for a row with no handler; the caller cannot tell the two
  // apart. The name is echoed as it came: "Session/list" answers "unknown endpoint: Session/list".
  co_return protocol::RemoteResult::err(protocol::rpc_code::kBadRequest,
                                        "unknown endpoint: " + name);
}

}  // namespace brelm::rpc
