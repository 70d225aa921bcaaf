// The live default model (the model sessions get when they choose none),
// kept in line with the live routes.
//
// Routes can disappear or lose their credential while the server runs, and
// a model can vanish from a route's list. Both entry points resolve the
// configured `llm.default` against the live registry
// (routes::default_model::resolve_default_model), put the result into the
// live cell whatever it is, and rewrite `llm.default` in settings.yaml when
// the configured value no longer resolves, or clear it when nothing at all
// can be selected (WARN, without fields: "llm.default no longer resolves
// and nothing is selectable -- clearing settings.yaml llm.default"; with
// provider and model: "llm.default no longer resolves -- healed
// settings.yaml llm.default"; a failed write: "failed to clear saved
// default model" / "failed to persist healed default model" with error).
// A configured route that is live but has no model list keeps the file as
// it is (a transient state), with its own WARN; so does a configured route
// that is dormant (its key missing from this environment): WARN "llm.default's
// route is dormant -- keeping settings.yaml llm.default" with provider,
// model and remedy ("set VAR", "sign in"). Only a route gone from the
// configuration clears or moves the stored default.
//
//   heal_default_model   start-up and the settings watcher: given the
//                        configured default; says whether the cell changed.
//                        Log target "brelm::app".
//   reevaluate_default   after a credential change and a model-list
//                        refresh: reads the configured default itself and
//                        tells every live session (llm/models-updated,
//                        empty route, source static, no models) when the
//                        cell changed. Log target "server::default_model".
//
// Two evaluations may run at once; each replaces the cell with its result
// and the later replacement wins. The cell's lock is held only to read or
// replace the value, never across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/llm.h"
#include "routes/default_model.h"  // DefaultModelCell

namespace brelm::actor {
class ActorRegistry;  // registry.h
}
namespace brelm::async {
class BlockingPool;  // runtime.h
}
namespace brelm::config {
class SettingsFileReader;  // settings_reader.h
}
namespace brelm::routes {
class LlmRegistry;  // registry.h
}
namespace brelm::settings {
class SettingsWriter;  // writer.h
}

namespace brelm::server {

// What the configured route `route` needs to come alive ("set VAR", "sign
// in", or its error); none when no route of the configuration by that
// name is dormant.
std::optional<std::string> dormant_route_remedy(const routes::LlmRegistry& registry,
                                                std::string_view route);

// Resolves `configured` against `registry`, fills `cell`, and writes the
// repair to `settings_file` when needed (through a settings writer on
// `blocking`). True when the cell changed. `warn_dormant_route`: false
// where the dormant routes are already told once (a headless run).
boost::asio::awaitable<bool> heal_default_model(const std::filesystem::path& settings_file,
                                                std::optional<config::ModelSelection> configured,
                                                const routes::LlmRegistry& registry,
                                                routes::default_model::DefaultModelCell& cell,
                                                async::BlockingPool& blocking,
                                                bool warn_dormant_route = true);

// The same with the configured default read from `settings` (its last good
// content when the file is unreadable) on `blocking`, the repair written
// through `writer`, and the sessions of `actors` told of a change.
boost::asio::awaitable<void> reevaluate_default(config::SettingsFileReader& settings,
                                                const routes::LlmRegistry& registry,
                                                routes::default_model::DefaultModelCell& cell,
                                                settings::SettingsWriter& writer,
                                                const actor::ActorRegistry& actors,
                                                async::BlockingPool& blocking);

}  // namespace brelm::server
