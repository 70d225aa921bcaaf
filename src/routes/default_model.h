// Which default model is in force: the configured `llm.default` checked
// against the live routes of the registry and their model lists, repaired
// where it can be (the effort, then the model, then the route), and whether
// the stored value must be rewritten.
//
// Nothing here writes files or logs; the heal step of the callers writes
// settings.yaml when needs_persist() says so. Model lists come from the
// adapters' memory, so no call blocks or touches the network.
// Thread-safe: reads the registry through its own locks.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/llm.h"
#include "routes/registry.h"

namespace brelm::routes::default_model {

using config::ModelSelection;

struct ResolvedDefault {
  enum class Kind : std::uint8_t {
    kConfigured,         // the configured selection, unchanged
    kFallback,           // another selection, or the first usable one
    kNothingSelectable,  // no live route offers a model
  };
  Kind kind = Kind::kNothingSelectable;
  ModelSelection chosen;  // empty for kNothingSelectable
  // The configured route is live but its list was empty or could not be
  // had: a transient state (an outage, a cold cache), so the repair stays
  // in memory and the stored default is kept.
  bool configured_route_unlisted = false;
  // The configured route is in the configuration but dormant (its key is
  // not in this environment, it wants a sign-in, ...): the stored default
  // is the user's choice for when it is live, kept like the above.
  bool configured_route_dormant = false;

  // The selection in force; the empty selection for kNothingSelectable.
  ModelSelection selection() const { return chosen; }
  // Whether the stored default must be rewritten (or cleared, for
  // kNothingSelectable). Never for a default that was not configured, nor
  // when the configured route could not list its models or is dormant:
  // only a route gone from the configuration, or a model or effort gone
  // from a live route, rewrites the user's choice.
  bool needs_persist(const std::optional<ModelSelection>& configured) const;
};

ResolvedDefault resolve_default_model(const LlmRegistry& registry,
                                      const std::optional<ModelSelection>& configured);
ResolvedDefault first_available_model(const LlmRegistry& registry);

// What activates a dormant route: "set <variable>" for a missing API key,
// "sign in" for a route that takes a sign-in, else the route's own error.
std::string dormant_remedy(const ConfigurableProvider& route);

// Why no model can be chosen, for the user, route by route: the live
// routes that have no model list yet, or, when no route is live, what
// each dormant route needs; then the remedy, `brelm setup`. Meant for
// when first_available_model() finds nothing.
std::string nothing_selectable_reason(const LlmRegistry& registry);

// The default model in force: what a session that chose none gets, read
// by whoever starts sessions and by each turn of such a session, and
// replaced whole as routes come and go. Thread-safe.
class DefaultModelCell {
 public:
  explicit DefaultModelCell(ModelSelection initial = {}) : value_(std::move(initial)) {}
  ModelSelection get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // True when the value changed (provider, model or effort).
  bool set(ModelSelection value) {
    std::unique_lock lock(mu_);
    const bool changed = !(value_ == value);
    value_ = std::move(value);
    return changed;
  }

 private:
  mutable std::shared_mutex mu_;
  ModelSelection value_;
};

// The route's first model with its fallback effort; nothing for no models.
std::optional<ModelSelection> first_model_selection(std::string_view route,
                                                    const std::vector<config::ModelInfo>& models);
std::vector<std::string> effort_ids(const config::ModelInfo& model);
// The first of "high", "medium", "low", "minimal" found anywhere in `ids`.
std::optional<std::string> fallback_effort(const std::vector<std::string>& ids);

}  // namespace brelm::routes::default_model
