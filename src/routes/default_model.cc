/*
 * Picks the model that sessions use by default and explains the case where there is none.
 * resolve_default_model() tries the configured route and model first, repairs the effort if
 * needed, then takes the route's first model, and last goes through the other routes with
 * first_available_model(). The result records how it was reached, and needs_persist() later uses
 * that record to decide whether the stored setting has to change.
 */
#include "routes/default_model.h"

#include <algorithm>
#include <array>
#include "llm/adapter.h"

namespace brelm::routes::default_model {

namespace {

using Kind = ResolvedDefault::Kind;

ResolvedDefault fallback(ModelSelection s) { return {Kind::kFallback, std::move(s), false}; }

}  // namespace

std::vector<std::string> effort_ids(const config::ModelInfo& model) {
  std::vector<std::string> out;
  for (const auto& e : model.reasoning_efforts) out.push_back(e.id);
  return out;
}

// The preference order decides, not the order of `ids`: {"minimal", "medium"} gives "medium". A
// list with none of the four names gives nothing, even if it is not empty.
std::optional<std::string> fallback_effort(const std::vector<std::string>& ids) {
  static constexpr std::array<std::string_view, 4> kPreference = {"high", "medium", "low",
                                                                  "minimal"};
  for (std::string_view p : kPreference) {
    if (std::find(ids.begin(), ids.end(), p) != ids.end()) return std::string(p);
  }
  return std::nullopt;
}

std::optional<ModelSelection> first_model_selection(std::string_view route,
                                                    const std::vector<config::ModelInfo>& models) {
  if (models.empty()) return std::nullopt;
  return ModelSelection{std::string(route), models.front().id,
                        fallback_effort(effort_ids(models.front()))};
}

ResolvedDefault first_available_model(const LlmRegistry& registry) {
  for (const ProviderListing& p : registry.list_providers()) {
    AdapterPtr adapter = registry.get(p.route);
    // Listing the routes and fetching an adapter are separate calls, so a listed route without an
    // adapter is skipped. So is a route with an empty model list.
    if (!adapter) continue;
    if (auto s = first_model_selection(p.route, adapter->list_models())) return fallback(*s);
  }
  return {};
}

ResolvedDefault resolve_default_model(const LlmRegistry& registry,
                                      const std::optional<ModelSelection>& configured) {
  if (!configured || configured->provider.empty()) return first_available_model(registry);
  AdapterPtr adapter = registry.get(configured->provider);
  if (!adapter) {
    ResolvedDefault elsewhere = first_available_model(registry);
    // A route without an adapter may still be in the configuration. Then the substitute is marked
    // dormant, which keeps the stored default; a route found nowhere stays unmarked and its
    // default is rewritten.
    for (const ConfigurableProvider& route : registry.list_configurable_providers()) {
      if (route.id == configured->provider) elsewhere.configured_route_dormant = true;
    }
    return elsewhere;
  }
  // One copy of the list serves both the search and the fallback below, so both judge the same
  // state.
  const std::vector<config::ModelInfo> models = adapter->list_models();
  for (const config::ModelInfo& m : models) {
    if (m.id != configured->model) continue;
    const std::vector<std::string> ids = effort_ids(m);
    std::optional<std::string> effort;
    const auto& wanted = configured->reasoning_effort;
    if (wanted && std::find(ids.begin(), ids.end(), *wanted) != ids.end()) {
      effort = wanted;
    } else {
      effort = fallback_effort(ids);
    }
    ModelSelection s{configured->provider, configured->model, effort};
    // Two absent efforts are equal, so a model with no preferred effort and none configured counts
    // as configured. With none configured but "high" on offer, the effort becomes "high" and the
    // result is a fallback, which needs_persist() reports for rewriting.
    return {effort == wanted ? Kind::kConfigured : Kind::kFallback, std::move(s), false};
  }
  // The configured model is gone, so the route's first model takes its place. This gives nothing
  // only for an empty list, which is treated below as a passing state of the route.
  if (auto s = first_model_selection(configured->provider, models)) return fallback(*s);
  ResolvedDefault elsewhere = first_available_model(registry);
  elsewhere.configured_route_unlisted = true;
  return elsewhere;
}

std::string dormant_remedy(const ConfigurableProvider& route) {
  if (!route.error) return {};
  // Only the general no-credential reason is turned into an instruction; another error is passed
  // on as it stands.
  if (*route.error != kNoCredentialReason) return *route.error;
  return route.key_ref ? "set " + *route.key_ref : std::string("sign in");
}

std::string nothing_selectable_reason(const LlmRegistry& registry) {
  constexpr std::string_view kRemedy =
      " -- run `brelm setup` to store a key and fetch the route's model list";
  std::vector<std::string> unlisted;
  for (const ProviderListing& p : registry.list_providers()) {
    AdapterPtr adapter = registry.get(p.route);
    if (adapter && adapter->list_models().empty()) unlisted.push_back(p.route);
  }
  std::string text = "no model can be chosen: ";
  // Live routes without models come first, and dormant ones are mentioned only if there are none.
  // For a and b the text reads "routes a, b have no cached model list".
  if (!unlisted.empty()) {
    text += unlisted.size() == 1 ? "route " : "routes ";
    for (std::size_t i = 0; i < unlisted.size(); ++i) text += (i > 0 ? ", " : "") + unlisted[i];
    text += unlisted.size() == 1 ? " has" : " have";
    text += " no cached model list";
    return text + std::string(kRemedy);
  }
  std::string dormant;
  for (const ConfigurableProvider& route : registry.list_configurable_providers()) {
    if (!route.error) continue;
    dormant += (dormant.empty() ? "" : "; ") + route.id + ": " + dormant_remedy(route);
  }
  if (dormant.empty()) return text + "no LLM route is configured" + std::string(kRemedy);
  return text + "no route has a credential (" + dormant + ")" + std::string(kRemedy);
}

bool ResolvedDefault::needs_persist(const std::optional<ModelSelection>& configured) const {
  if (!configured || configured->provider.empty()) return false;
  // These marks are tested before the kind, because a marked result is itself a fallback or has
  // nothing to select and would otherwise cause a rewrite.
  if (configured_route_unlisted || configured_route_dormant) return false;
  if (kind != Kind::kConfigured) return true;
  return chosen != *configured;
}

}  // namespace brelm::routes::default_model
