// The MCP administration methods of the user scope and of the workspaces:
// listing and inspection, edits of settings.yaml's servers, switching,
// reconnecting and reloading them, and approving project servers. Each
// edit writes the file first and changes the running servers second;
// nothing is rolled back when the second step fails.
//
// Server entries may carry secrets in `env` and `headers`: they leave here
// masked (redact_config), and no handler logs its `args` or an entry.
#include "rpc/mcp_methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "config/loader.h"
#include "config/records.h"
#include "config/requests.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "mcp/redact.h"
#include "mcp/server_env.h"
#include "mcp_client/error.h"
#include "mcp_client/transport.h"
#include "protocol/admin_requests.h"
#include "protocol/credentials.h"
#include "protocol/records.h"
#include "rpc/internal/handlers.h"
#include "rpc/routes.h"
#include "server/state.h"
#include "settings/writer.h"

namespace brelm::rpc {

namespace {

// Answers requests about MCP servers from two sources: the user-scope manager in state.mcp and the
// workspace managers behind state.project_mcp. A handler parses its args first, so a malformed
// request changes nothing. Reads turn supervisor status into JSON, and a server's config goes out
// only through redact_config. Upsert, delete and enable check the request, write through
// settings_writer and then call the user manager, in that order. A mask that comes back in an
// upsert is swapped for the stored or running value before the write, so an entry can be read,
// changed and sent back with its secrets kept.
constexpr std::string_view kQueryKeyWarning =
    "api_key is injected as a URL query param -- it can leak into server logs and proxies; "
    "prefer in: header";
constexpr std::string_view kPendingWarning =
    "project-scope server awaiting approval: it is not started until you approve it";

// Drops `key` from `object` when its value is null, an empty object or an
// empty array.
void drop_if_empty(json::Object& object, std::string_view key) {
  // An absent key is left alone, and so are scalars such as false, 0 or an empty string: only
  // null, {} and [] count as empty here.
  const json::Value* v = object.find(key);
  if (v == nullptr) return;
  const bool empty = v->is_null() || (v->is_object() && v->as_object().empty()) ||
                     (v->is_array() && v->as_array().empty());
  if (empty) object.erase(key);
}

// Replaces the values and keeps the names, so a client still sees which variables or headers are
// set. A missing key or a non-object is skipped, which lets this run after drop_if_empty may have
// removed the map.
void mask_values(json::Object& object, std::string_view key) {
  json::Value* map = object.find(key);
  if (map == nullptr || !map->is_object()) return;
  for (auto& [name, value] : map->as_object()) value = std::string(config::kSecretMask);
}

}  // namespace

// Pending project servers have no supervisor status to take a transport from, so their rows use
// this word, derived from the entry alone.
std::string_view mcp_transport_word(const config::McpServerConfig& entry) {
  return entry.is_stdio() ? "stdio" : "streamable-http";
}

// Works on a JSON copy made by writing the entry and parsing it back, so the entry itself keeps
// its real values. Either failure returns an error instead of a config, so a caller has nothing
// unmasked to send by mistake.
base::Result<json::Value, base::Error> redact_config(const config::McpServerConfig& entry) {
  auto parsed = json::Value::parse(config::write_json(entry));
  if (!parsed) return base::Fail(base::Error(parsed.error().message));
  if (!parsed->is_object()) return base::Fail(base::Error("server entry is not an object"));
  // A reference into `parsed`: every edit below changes that value in place, so it may be moved
  // out only at the end.
  json::Object& out = parsed->as_object();
  drop_if_empty(out, "cwd");
  drop_if_empty(out, "env");
  drop_if_empty(out, "headers");
  if (json::Value* tools = out.find("tools"); tools != nullptr && tools->is_object()) {
    // Only a null `allow` is dropped. An empty `allow` list stays visible, unlike an empty `deny`,
    // which goes. With {"allow": null, "deny": []} both keys go, `tools` becomes {} and is itself
    // dropped below; with {"allow": [], "deny": []} the result is {"allow": []}.
    if (tools->as_object().find("allow") != nullptr && tools->as_object().find("allow")->is_null()) {
      tools->as_object().erase("allow");
    }
    drop_if_empty(tools->as_object(), "deny");
  }
  drop_if_empty(out, "tools");
  if (json::Value* auth = out.find("auth"); auth != nullptr && auth->is_object()) {
    // The names are collected first and erased afterwards, because erasing from the object while
    // the loop walks it would invalidate the iteration.
    std::vector<std::string> unset;
    for (const auto& [name, value] : auth->as_object()) {
      if (value.is_null()) unset.push_back(name);
    }
    for (const std::string& name : unset) auth->as_object().erase(name);
  }
  // Comes after the null members are gone, so an `auth` that held nothing but nulls disappears as
  // a whole, as does one that was null itself.
  drop_if_empty(out, "auth");
  mask_values(out, "env");
  mask_values(out, "headers");
  return std::move(*parsed);
}

// Yields at most one warning, for an API key placed in the query. No auth, another kind of auth or
// another placement gives an empty list.
std::vector<std::string> config_warnings(const config::McpServerConfig& entry) {
  const std::optional<config::McpAuth>& auth = entry.common().auth;
  if (!auth) return {};
  const auto* key = std::get_if<config::McpApiKeyAuth>(&auth->value);
  if (key == nullptr || !std::holds_alternative<config::ApiKeyInQuery>(key->placement.value)) {
    return {};
  }
  return {std::string(kQueryKeyWarning)};
}

// Changes `entry` in place. Only values equal to the mask are looked up, by their key, first in
// the stored entry and then in the running one; either pointer may be null. If the client sends
// TOKEN as the mask and MODE as "fast", TOKEN takes the stored value and MODE stays "fast". A
// masked key found in neither source stays as sent.
void keep_masked_secrets(config::McpServerConfig& entry, const config::McpServerConfig* stored,
                         const config::McpServerConfig* running) {
  using Map = std::map<std::string, std::string>;
  // The map of the same transport in another entry, if any.
  auto same_map = [&entry](const config::McpServerConfig* other) -> const Map* {
    // Comparing the variant index keeps env values from being used as headers or the reverse when
    // an edit changes the transport. It also makes the std::get below valid, since that one throws
    // on the wrong alternative.
    if (other == nullptr || other->value.index() != entry.value.index()) return nullptr;
    if (const auto* stdio = std::get_if<config::McpStdioConfig>(&other->value)) return &stdio->env;
    return &std::get<config::McpHttpConfig>(other->value).headers;
  };
  Map& sent = entry.is_stdio() ? std::get<config::McpStdioConfig>(entry.value).env
                               : std::get<config::McpHttpConfig>(entry.value).headers;
  // The order is the precedence: the settings file wins over the running server when both know the
  // key.
  const Map* sources[] = {same_map(stored), same_map(running)};
  for (auto& [key, value] : sent) {
    if (value != config::kSecretMask) continue;
    for (const Map* source : sources) {
      if (source == nullptr) continue;
      if (auto it = source->find(key); it != source->end()) {
        value = it->second;
        // Leaves only the search through the sources; the outer loop goes on with the next key.
        break;
      }
    }
  }
}

// Replaces each secret in the text, both as given and as it appears once encoded for a URL query,
// since an error message may quote the request's URL. Works on its own copy of the message.
std::string mask_secrets(std::string message, const std::vector<std::string_view>& secrets) {
  std::vector<std::string> spellings;
  for (std::string_view secret : secrets) {
    // An empty spelling would match at every position, and the replacement loop below would never
    // end.
    if (secret.empty()) continue;
    spellings.emplace_back(secret);
    std::string encoded = mcp::encode_query_component(secret);
    // The encoded form is added only when it differs, so a secret that needs no encoding is
    // searched for once.
    if (encoded != secret) spellings.push_back(std::move(encoded));
  }
  // Longest first, so that a secret inside another is not half replaced.
  std::sort(spellings.begin(), spellings.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // With the secrets "abc" and "abcdef", the longer one goes first and "abcdef" is masked whole.
  // In the other order "abc" would be replaced inside it and "def" would remain readable.
  for (const std::string& s : spellings) {
    // The search resumes behind the mask just written. Resuming at its start would find a secret
    // that is itself part of the mask again and again.
    for (size_t at = message.find(s); at != std::string::npos;
         at = message.find(s, at + config::kSecretMask.size())) {
      message.replace(at, s.size(), config::kSecretMask);
    }
  }
  return message;
}

namespace internal {

// The answer of the handlers that cannot work without the user-scope manager. Listing, inspection
// and reload do not use it: they skip the user part and go on with the workspaces.
RemoteResult mcp_not_configured() { return bad_request("MCP not configured"); }

namespace {

// Builds an McpError only to take its message, so text made here has the same form as a
// configuration error raised by the MCP client code.
std::string config_error(std::string text) { return mcp_client::McpError::config(std::move(text)).message; }

// A workspace that is null or empty names none.
std::optional<std::string> named_workspace(std::optional<std::string> workspace) {
  if (!workspace || workspace->empty()) return std::nullopt;
  return workspace;
}

// The row of a server that has a supervisor, in either scope. `last_error` is present only when
// there is one, so clients must treat the key as optional.
json::Object status_row(const std::string& name, std::string_view scope,
                        const mcp::SupervisorStatus& status) {
  json::Object row{{"name", name},
                   {"scope", scope},
                   {"transport", status.transport},
                   {"status", mcp_client::status_str(status.status)},
                   {"tool_count", static_cast<uint64_t>(status.tool_count)},
                   {"enabled", status.enabled},
                   {"reconnect_attempts", static_cast<uint64_t>(status.reconnect_attempts)}};
  if (status.last_error) row.insert_or_assign("last_error", *status.last_error);
  return row;
}

json::Array string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// Shared by both scopes. The config is redacted first, and a failure there ends the answer with an
// internal error.
RemoteResult server_detail(const std::string& name, const mcp::ConnectionSupervisor& server) {
  auto config = redact_config(server.config());
  if (!config) return internal_error("failed to serialize server config: " + config.error().message);
  // One status value feeds all the fields below, so they describe the same moment. tool_count is
  // taken from the size of the `tools` list in it, so the two agree in the answer.
  const mcp::SupervisorStatus status = server.status();
  json::Object out{{"name", name},
                   {"config", std::move(*config)},
                   {"status", mcp_client::status_str(status.status)},
                   {"tools", string_array(status.tools)},
                   {"tool_count", static_cast<uint64_t>(status.tools.size())},
                   {"enabled", status.enabled},
                   {"reconnect_attempts", static_cast<uint64_t>(status.reconnect_attempts)},
                   {"warnings", string_array(config_warnings(server.config()))}};
  if (status.last_error) out.insert_or_assign("last_error", *status.last_error);
  return RemoteResult::ok(std::move(out));
}

// Has the same keys as server_detail, with fixed values for what a server that was not started
// cannot have, plus `approval_hash`. The approval request carries a hash too, next to the
// workspace and name.
RemoteResult pending_detail(const std::string& name, const settings::PendingProjectServer& entry) {
  auto config = redact_config(entry.server_config);
  if (!config) return internal_error("failed to serialize server config: " + config.error().message);
  std::vector<std::string> warnings = config_warnings(entry.server_config);
  warnings.emplace_back(kPendingWarning);
  return RemoteResult::ok(json::Object{{"name", name},
                                       {"config", std::move(*config)},
                                       {"status", "pending_approval"},
                                       {"tools", json::Array{}},
                                       {"tool_count", uint64_t{0}},
                                       {"enabled", false},
                                       {"reconnect_attempts", uint64_t{0}},
                                       {"warnings", string_array(warnings)},
                                       {"approval_hash", entry.hash}});
}

// The entry settings.yaml holds for `name` now, if it reads.
boost::asio::awaitable<std::optional<config::McpServerConfig>> stored_entry(
    const server::AppState& state, std::string name) {
  // The path is copied into the job, which runs on a pool thread and so does not reach into the
  // state from there.
  auto job = [path = state.settings_path] { return config::reload_mcp_settings(path); };
  std::optional<config::McpServerConfig> found;
  try {
    auto servers = co_await state.blocking->spawn_blocking(std::move(job));
    // A file that does not read leaves `found` empty, the same result as a name that is not in it.
    // The caller then falls back on the running server.
    if (servers) {
      for (auto& [key, entry] : *servers) {
        if (key == name) found = std::move(entry);  // the later one is in force
      }
    }
  } catch (const std::exception&) {
    found.reset();  // the pool is shutting down: nothing stored is known
  }
  co_return found;
}

// The refusal of a user-scope edit naming a server that a live workspace
// runs from its project file; `advice` says what to do in that file.
std::optional<RemoteResult> project_server_refusal(const server::AppState& state,
                                                   const std::string& name, std::string_view advice) {
  // Returns nothing when the edit may go on. Callers ask before they write, so a refused edit
  // leaves both settings.yaml and the running servers as they were.
  if (!state.project_mcp) return std::nullopt;
  std::optional<std::string> owner = state.project_mcp->owning_workspace(name);
  if (!owner) return std::nullopt;
  return bad_request(fmt::format(
      "server '{}' is a project-scope server of workspace '{}' \u2014 {} <workspace>/.ylorn/mcp.yaml "
      "instead",
      name, *owner, advice));
}

RemoteResult persist_failed(const settings::SettingsWriterError& error) {
  return internal_error("failed to persist to settings.yaml: " + error.message);
}

// Compares whole values: one that merely contains the mask is an ordinary value. The check spares
// an upsert without masks the read of the settings file.
bool has_masked_secret(const config::McpServerConfig& entry) {
  const auto& map = entry.is_stdio() ? std::get<config::McpStdioConfig>(entry.value).env
                                     : std::get<config::McpHttpConfig>(entry.value).headers;
  return std::any_of(map.begin(), map.end(),
                     [](const auto& kv) { return kv.second == config::kSecretMask; });
}

// The credential name this entry will use: its explicit key_ref, else one derived from the
// server's name. None for an entry without API key auth.
std::optional<std::string> api_key_ref(const std::string& name, const config::McpServerConfig& entry) {
  const std::optional<config::McpAuth>& auth = entry.common().auth;
  if (!auth) return std::nullopt;
  const auto* key = std::get_if<config::McpApiKeyAuth>(&auth->value);
  if (key == nullptr) return std::nullopt;
  return key->key_ref ? *key->key_ref : protocol::credentials::derive_key_ref(name).name;
}

}  // namespace

// Rows come in a fixed order: user scope, the workspace's running servers, then those awaiting
// approval. A name present in both scopes gives two rows, told apart by `scope`. Without any
// manager the answer is an empty list, not an error.
Reply handle_mcp_list(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpListRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  json::Array rows;
  if (state.mcp) {
    for (const mcp::McpStatusRow& row : state.mcp->list()) {
      rows.emplace_back(status_row(row.name, "user", row.status));
    }
  }
  const std::optional<std::string> workspace = named_workspace(std::move(request->workspace));
  if (workspace && state.project_mcp) {
    // Pending servers are listed only inside this branch, so a workspace without a manager adds no
    // rows at all.
    if (std::shared_ptr<mcp::McpManager> project = state.project_mcp->manager(*workspace)) {
      for (const mcp::McpStatusRow& row : project->list()) {
        rows.emplace_back(status_row(row.name, "project", row.status));
      }
      for (const auto& [name, entry] : state.project_mcp->pending(*workspace)) {
        rows.emplace_back(json::Object{{"name", name},
                                       {"scope", "project"},
                                       {"transport", mcp_transport_word(entry.server_config)},
                                       {"status", "pending_approval"},
                                       {"tool_count", uint64_t{0}},
                                       {"enabled", false},
                                       {"reconnect_attempts", uint64_t{0}},
                                       {"approval_hash", entry.hash}});
      }
    }
  }
  co_return RemoteResult::ok(json::Object{{"servers", std::move(rows)}});
}

Reply handle_mcp_get(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpGetRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::string& name = request->name;
  if (state.mcp) {
    // The user scope is asked first, so for a name used in both scopes this returns the user's
    // server. The order after it is the workspace's running server, then its pending one.
    if (auto server = state.mcp->get(name)) co_return server_detail(name, *server);
  }
  const std::optional<std::string> workspace = named_workspace(std::move(request->workspace));
  if (workspace && state.project_mcp) {
    if (auto project = state.project_mcp->manager(*workspace)) {
      if (auto server = project->get(name)) co_return server_detail(name, *server);
    }
    const mcp::PendingServers pending = state.project_mcp->pending(*workspace);
    if (auto it = pending.find(name); it != pending.end()) co_return pending_detail(name, it->second);
  }
  co_return bad_request(fmt::format("server '{}' not found", name));
}

Reply handle_mcp_upsert(json::Value args, const server::AppState& state) {
  auto request = config::read_json_value<config::McpUpsertRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  std::string name = std::move(request->name);
  config::McpServerConfig entry = std::move(request->config);
  // Runs before anything is read or written, so an invalid name or entry costs no file access and
  // leaves no trace.
  if (auto valid = mcp::validate_server(name, entry); !valid) co_return bad_request(valid.error().message);

  // A value sent back as the listing masked it keeps the secret it stands for.
  if (has_masked_secret(entry)) {
    const std::optional<config::McpServerConfig> stored = co_await stored_entry(state, name);
    // The shared pointer keeps the supervisor alive while keep_masked_secrets reads its config
    // through a plain pointer, even if the manager lets the server go meanwhile.
    const std::shared_ptr<mcp::ConnectionSupervisor> running = state.mcp->get(name);
    keep_masked_secrets(entry, stored ? &*stored : nullptr, running ? &running->config() : nullptr);
  }

  std::optional<std::string> warning;
  if (std::optional<std::string> key_ref = api_key_ref(name, entry)) {
    // Asked before the write. Other users of the same reference do not stop the edit: the warning
    // travels with the successful answer.
    const std::vector<std::string> users = co_await shared_key_ref_warnings(state, name, *key_ref);
    if (!users.empty()) {
      warning = fmt::format(
          "api key ref '{}' is also used by {} \u2014 fine if intentional (same key); otherwise "
          "set an explicit key_ref",
          *key_ref, fmt::join(users, ", "));
    }
  }
  // `name` and `entry` are still needed after this call, so they are moved only into the manager's
  // upsert below. A failed write returns before the running servers change.
  settings::WriterResult<void> written = co_await state.settings_writer->upsert_mcp_server(name, entry);
  if (!written) co_return persist_failed(written.error());
  mcp_client::McpStatus started = co_await state.mcp->upsert(std::move(name), std::move(entry));
  if (!started) co_return bad_request(started.error().message);
  json::Object out;
  if (warning) out.insert_or_assign("warning", std::move(*warning));
  co_return RemoteResult::ok(std::move(out));
}

Reply handle_mcp_delete(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpDeleteRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  const std::string& name = request->name;
  // Must come before the delete, since the file is written first and a refusal after that would
  // come too late.
  if (auto refused = project_server_refusal(state, name, "remove it from")) co_return std::move(*refused);
  settings::WriterResult<bool> deleted = co_await state.settings_writer->delete_mcp_server(name);
  if (!deleted) co_return persist_failed(deleted.error());
  // A server that was only in the file, and is not held by the manager, needs no second step and
  // the call succeeds.
  if (state.mcp->get(name)) {
    mcp_client::McpStatus removed = co_await state.mcp->remove(name);
    if (!removed) co_return bad_request(removed.error().message);
  }
  co_return RemoteResult::ok(json::Object{});
}

Reply handle_mcp_enable(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpEnableRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  const std::string& name = request->name;
  if (auto refused = project_server_refusal(state, name, "toggle it in")) co_return std::move(*refused);
  // The switch is stored first, so the choice remains in the file even when the running server
  // then fails to follow and the call answers with an error.
  settings::WriterResult<bool> written =
      co_await state.settings_writer->set_mcp_enabled(name, request->enabled);
  if (!written) co_return persist_failed(written.error());
  // Stored; a server that does not run now starts at the next reload.
  if (!state.mcp->get(name)) co_return RemoteResult::ok(json::Object{});
  mcp_client::McpStatus switched = co_await state.mcp->set_enabled(name, request->enabled);
  if (!switched) co_return bad_request(switched.error().message);
  co_return RemoteResult::ok(json::Object{});
}

// Acts on the running user-scope server only: no settings are read or written, so edits made to
// the file by hand are not picked up here.
Reply handle_mcp_reconnect(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpReconnectRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  mcp_client::McpStatus restarted = co_await state.mcp->reconnect_server(std::move(request->name));
  if (!restarted) co_return bad_request(restarted.error().message);
  co_return RemoteResult::ok(json::Object{});
}

// Reloads the user scope first, then the named workspace, or all of them when none is named. An
// error in the user scope returns at once, and the workspaces are then not reloaded.
Reply handle_mcp_reload(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpReloadRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (state.mcp) {
    auto job = [path = state.settings_path] { return config::reload_mcp_settings(path); };
    // The optional lets the result be created inside the try block and used after it. Below, *read
    // is the result and **read the server list in it.
    std::optional<base::Result<config::McpServerList, config::ConfigError>> read;
    try {
      read.emplace(co_await state.blocking->spawn_blocking(std::move(job)));
    } catch (const std::exception& e) {
      co_return internal_error(std::string("failed to read settings.yaml: ") + e.what());
    }
    // Returns before load_config, so a file that cannot be read or parsed leaves the running user
    // servers untouched.
    if (!*read) co_return internal_error("failed to read settings.yaml: " + read->error().message);
    config::McpConfig section;
    // For a name listed twice the later entry replaces the earlier, the same choice stored_entry
    // makes.
    for (auto& [name, entry] : **read) section.servers.insert_or_assign(name, std::move(entry));
    mcp_client::McpStatus loaded = co_await state.mcp->load_config(std::move(section));
    if (!loaded) {
      co_return internal_error("failed to reload user-scope MCP config: " + loaded.error().message);
    }
  }
  if (state.project_mcp) {
    if (std::optional<std::string> workspace = named_workspace(std::move(request->workspace))) {
      mcp_client::McpStatus reloaded = co_await state.project_mcp->reload(*workspace);
      if (!reloaded) {
        co_return internal_error("failed to reload workspace MCP config: " +
                                 reloaded.error().message);
      }
    } else {
      co_await state.project_mcp->reload_all();
    }
  }
  co_return RemoteResult::ok(json::Object{});
}

Reply handle_mcp_approve_project(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpApproveProjectRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // Without a project hub nothing can be pending, so the answer names the server as not found
  // instead of calling MCP unconfigured.
  if (!state.project_mcp) {
    co_return bad_request(
        config_error(fmt::format("no pending project MCP server named '{}'", request->name)));
  }
  // The hash goes along with the workspace and name, and the hub decides on all three; this
  // handler makes no check of its own.
  mcp_client::McpStatus approved = co_await state.project_mcp->approve_pending(
      std::move(request->workspace), std::move(request->name), std::move(request->hash));
  if (!approved) co_return bad_request(approved.error().message);
  co_return RemoteResult::ok(json::Object{});
}

}  // namespace internal
}  // namespace brelm::rpc
