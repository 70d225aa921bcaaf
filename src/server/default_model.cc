/*
 * Both entry points obtain a configured default and pass it to the shared `heal`, which resolves
 * it against the registry, sets the live cell, and then decides whether settings need rewriting.
 * The cell comes first and the file second, so a failed write is logged while the live value
 * stands. The result they pass on tells only of the cell: the file can be rewritten with the cell
 * unchanged, and the cell can change with the file untouched.
 */
#include "server/default_model.h"

#include "actor/registry.h"
#include "async/runtime.h"
#include "config/documents.h"
#include "config/settings_reader.h"
#include "log/log.h"
#include "protocol/session.h"
#include "routes/default_model.h"
#include "routes/registry.h"
#include "settings/writer.h"

namespace brelm::server {

namespace {

// The evaluation both entry points share; logs under `target`.
boost::asio::awaitable<bool> heal(std::optional<config::ModelSelection> configured,
                                  const routes::LlmRegistry& registry, routes::default_model::DefaultModelCell& cell,
                                  settings::SettingsWriter& writer, std::string_view target,
                                  bool warn_dormant_route) {
  namespace dm = routes::default_model;
  const dm::ResolvedDefault resolved = dm::resolve_default_model(registry, configured);
  const config::ModelSelection selection = resolved.selection();
  // Set before the first wait, and for dormant or unlisted routes as well, so the live value does
  // not depend on the outcome of the write.
  const bool changed = cell.set(selection);
  // Both flags must imply a configured value, since `configured` is dereferenced below without a
  // check.
  if (resolved.configured_route_unlisted) {
    // Kept: a cold cache or an outage is no reason to forget the user's
    // choice; but the user learns why it is not in force.
    BRELM_WARN(target,
               "llm.default no longer resolves: its route has no model list -- keeping "
               "settings.yaml llm.default (run `brelm setup` to fetch the list)",
               {{"provider", configured->provider}, {"model", configured->model}});
  }
  // `warn_dormant_route` silences only this message; the decision to keep the file comes from
  // `needs_persist`, which never sees it.
  if (resolved.configured_route_dormant && warn_dormant_route) {
    // Kept too: a shell without the route's key is no reason to forget
    // the user's choice.
    BRELM_WARN(target, "llm.default's route is dormant -- keeping settings.yaml llm.default",
               {{"provider", configured->provider},
                {"model", configured->model},
                {"remedy", dormant_route_remedy(registry, configured->provider).value_or("")}});
  }
  // With r1/m2 configured without an effort and m2 offering low and high, the selection is
  // r1/m2/high and the file is rewritten. With nothing configured, a fallback such as r1/m1 goes
  // into the cell only.
  if (!resolved.needs_persist(configured)) co_return changed;

  if (resolved.kind == dm::ResolvedDefault::Kind::kNothingSelectable) {
    BRELM_WARN(target,
               "llm.default no longer resolves and nothing is selectable -- clearing settings.yaml "
               "llm.default");
    // An empty optional asks the writer to clear the entry; a failure is logged and does not alter
    // the returned value.
    auto written = co_await writer.set_default_model(std::nullopt);
    if (!written) {
      BRELM_WARN(target, "failed to clear saved default model", {{"error", written.error().message}});
    }
  } else {
    BRELM_WARN(target, "llm.default no longer resolves -- healed settings.yaml llm.default",
               {{"provider", selection.provider}, {"model", selection.model}});
    std::optional<config::ModelSelection> stored = selection;
    auto written = co_await writer.set_default_model(std::move(stored));
    if (!written) {
      BRELM_WARN(target, "failed to persist healed default model",
                 {{"error", written.error().message}});
    }
  }
  co_return changed;
}

}  // namespace

std::optional<std::string> dormant_route_remedy(const routes::LlmRegistry& registry,
                                                std::string_view route) {
  for (const routes::ConfigurableProvider& r : registry.list_configurable_providers()) {
    if (r.id != route) continue;
    // The first entry with this id decides. One without an error is not dormant, so it has no
    // remedy.
    if (!r.error) return std::nullopt;
    return routes::default_model::dormant_remedy(r);
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> heal_default_model(const std::filesystem::path& settings_file,
                                                std::optional<config::ModelSelection> configured,
                                                const routes::LlmRegistry& registry,
                                                routes::default_model::DefaultModelCell& cell,
                                                async::BlockingPool& blocking,
                                                bool warn_dormant_route) {
  // The writer lives in this coroutine's frame and `heal` takes it by reference, so the call must
  // be awaited here; handing back the inner awaitable would leave it with a destroyed writer.
  settings::LocalSettingsWriter writer(settings_file, blocking);
  const bool changed = co_await heal(std::move(configured), registry, cell, writer, "brelm::app",
                                     warn_dormant_route);
  co_return changed;
}

boost::asio::awaitable<void> reevaluate_default(config::SettingsFileReader& settings,
                                                const routes::LlmRegistry& registry,
                                                routes::default_model::DefaultModelCell& cell,
                                                settings::SettingsWriter& writer,
                                                const actor::ActorRegistry& actors,
                                                async::BlockingPool& blocking) {
  const config::SettingsFileReader::Snapshot snapshot = co_await settings.read(blocking);
  std::optional<config::ModelSelection> configured;
  // A file without an `llm` section leaves `configured` empty, the same as one without a default.
  if (snapshot.settings->llm) configured = snapshot.settings->llm->default_model;
  const bool changed =
      co_await heal(std::move(configured), registry, cell, writer, "server::default_model", true);
  // Sessions are told only of a new live value; a repair that touched just the file stays silent.
  if (!changed) co_return;
  protocol::event::RouteModelsUpdated updated;
  updated.models_source = protocol::event::ModelListSource::kStatic;
  actors.broadcast_all(actor::Event{protocol::event::EventValue(std::move(updated))});
}

}  // namespace brelm::server
