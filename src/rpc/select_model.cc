// session/select-model: the session's route, model and reasoning effort,
// by default also made the server's default model (llm.default).
#include <utility>

#include "actor/registry.h"
#include "llm/adapter.h"
#include "log/log.h"
#include "persistence/session_log.h"
#include "protocol/records.h"
#include "protocol/session_requests.h"
#include "routes/registry.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/default_model.h"
#include "server/state.h"
#include "session_log/entry.h"
#include "settings/writer.h"

namespace brelm::rpc::internal {
namespace {

constexpr std::string_view kModelUnavailable = "session/model-unavailable";
constexpr std::string_view kOAuthSessionExpired = "credentials/oauth-session-expired";

json::Object selection_object(const protocol::ModelSelection& selection) {
  json::Object out;
  out.insert_or_assign("provider", selection.provider);
  out.insert_or_assign("model", selection.model);
  if (selection.reasoning_effort) out.insert_or_assign("reasoning_effort", *selection.reasoning_effort);
  return out;
}

// The route's refusal of a model or effort; an expired sign-in says which
// credential source must log in again.
RemoteResult refused(const llm::LlmError& error) {
  if (error.kind == llm::LlmError::Kind::kOAuthSessionExpired) {
    RemoteResult out = RemoteResult::err(kOAuthSessionExpired, error.message);
    std::get<protocol::RemoteError>(out.value).details =
        json::Value(json::Object{{"source_id", error.detail}});
    return out;
  }
  return RemoteResult::err(kModelUnavailable, "model not available: " + error.message);
}

}  // namespace

Reply handle_select_model(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::SessionSelectModelRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const Resolved resolved = co_await resolve_live_session(state, request->session_id);
  if (auto err = ensure_live_err(resolved, "session")) co_return std::move(*err);
  const std::string& key = resolved.key;

  const routes::LlmRegistry& llm = *state.llm;
  routes::AdapterPtr route = llm.get(request->provider);
  if (!route) {
    // A route of the configuration that is not live says what brings it
    // to life (its key variable); only a name no route has is unknown.
    if (auto remedy = server::dormant_route_remedy(llm, request->provider)) {
      const bool key = remedy->starts_with("set ");
      co_return RemoteResult::err(
          kModelUnavailable, "route " + request->provider + " is not live: " + *remedy +
                                 (key ? " (or store a key with `brelm setup`)" : ""));
    }
    co_return RemoteResult::err(kModelUnavailable, "provider not found: " + request->provider);
  }
  auto prepared = route->prepare_call(request->model, request->reasoning_effort);
  if (!prepared) co_return refused(prepared.error());

  const protocol::ModelSelection selection{request->provider, request->model,
                                           request->reasoning_effort};
  actor::ActorRegistry& registry = *state.registry;
  registry.set_model_selection(key, selection);

  if (request->persist_default.value_or(true)) {
    // The live default changes first: readers see the choice even when the
    // file write below fails.
    if (state.default_model) state.default_model->set(selection);
    if (state.settings_writer) {
      auto written = co_await state.settings_writer->set_default_model(selection);
      if (!written) {
        BRELM_WARN("brelm::rpc",
                   "failed to persist default model to settings.yaml -- session selection still "
                   "applied",
                   {{"error", written.error().message}});
      }
    }
  }

  auto model = co_await llm.resolve_route_model(request->provider, request->model);
  if (const std::shared_ptr<persistence::SessionLogStore> log = registry.get_log(key)) {
    session_log::ModelSelection record{selection, std::nullopt, std::nullopt};
    // A model list entry without a window says nothing about it.
    if (model && model->context_window > 0) record.context_window = model->context_window;
    if (routes::AdapterPtr again = llm.get(request->provider)) record.llm_api = again->api();
    session_log::LogEntryType entry(std::move(record));
    auto appended = co_await log->append(std::move(entry));
    (void)appended;  // the selection stands; the record only mirrors it
  }
  registry.emit_event(key, actor::Event{protocol::event::ModelSelectionChanged{selection}});

  json::Object out;
  out.insert_or_assign("selected", selection_object(selection));
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace brelm::rpc::internal
