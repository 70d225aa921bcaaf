// `brelm setup`, the first-run wizard: lists the routes of the preset
// catalogue that take an API key, lets the user pick one by number, reads
// the key with the terminal echo off, stores it in the credential file
// under the route's key reference, and verifies the route by loading its
// model list. It writes no configuration entry: preset routes come from
// the catalogue and go live once their key resolves.
//
// Runs on the main thread, outside the runtime: it reads the terminal
// synchronously and waits for the credential store and the model fetch
// through `runtime`. Installs no logging.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "async/runtime.h"
#include "base/error.h"
#include "config/llm.h"

namespace brelm::cmd {

// One selectable line of the wizard's list.
struct SetupRouteOption {
  std::string preset_id;
  std::string channel_id;
  std::string label;  // "OpenAI — API"
  std::string base_url;
};

struct SetupRoutes {
  std::vector<SetupRouteOption> options;  // channels whose default auth is an API key
  std::vector<std::string> sign_in_labels;  // the others, shown only
};
SetupRoutes setup_routes(const std::vector<config::LlmPresetCatalogEntry>& presets);

// "Route [1-N]: " answers: an unsigned decimal (a leading "+" allowed)
// within 1..n, else none.
std::optional<std::size_t> parse_route_choice(std::string_view answer, std::size_t n);

// "a, b, c, d, e" for up to five ids; "a, b, c, d, e, … (8 models)" beyond.
std::string model_list_summary(const std::vector<std::string>& ids);

base::Status run_setup(const app::Cli& cli, async::Runtime& runtime);

}  // namespace brelm::cmd
