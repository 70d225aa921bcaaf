// LlmRegistry: the process-wide table of LLM routes.
//
// A route is live when it has an adapter here, dormant when it is only
// listed as configurable; a dormant entry carries the reason why. The route
// builder fills a fresh registry; later the settings watcher, the channel
// model sync and the per-route refresh replace, add and withdraw adapters,
// and the model-list fetchers record each route's last fetch error.
//
// Listings keep registration order: replacing a key keeps its place, a new
// key goes to the end, removal closes the gap.
//
// Thread-safe. Three independent reader-writer locks (adapters,
// configurable entries, fetch errors); no call holds a lock after it
// returns, so callers await adapters with no registry lock held. Lock
// order: the adapter lock before a handle's mutex; the pairing step takes
// the configurable lock before the adapter lock. An adapter that is
// replaced or withdrawn keeps serving the calls that already hold it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "llm/error.h"

namespace brelm::llm {
class LlmAdapter;      // adapter.h: what a caller of an adapter includes
struct ResolvedModel;
}  // namespace brelm::llm

namespace brelm::routes {

using AdapterPtr = std::shared_ptr<const llm::LlmAdapter>;

// The reason of a route that only lacks a credential; get_adapter() turns
// exactly this text into an auth error naming the route.
inline constexpr std::string_view kNoCredentialReason =
    "no credential configured -- set an API key or sign in to activate this route";

// A route the user can configure, live or dormant.
struct ConfigurableProvider {
  std::string id;
  std::string display_name;
  std::optional<std::string> error;  // absent: live
  bool preset_backed = false;
  // The credential reference (an environment variable name) that holds the
  // route's API key; absent for a route that takes a sign-in instead.
  std::optional<std::string> key_ref;
  friend bool operator==(const ConfigurableProvider&, const ConfigurableProvider&) = default;
};

struct ProviderListing {
  std::string route;
  std::string provider_name;
  bool preset_backed = false;
  friend bool operator==(const ProviderListing&, const ProviderListing&) = default;
};

class LlmRegistry;

// The routes one register() call put in place. Dropping a handle leaves its
// routes live; only dispose() withdraws them. Thread-safe.
class RegistrationHandle {
 public:
  RegistrationHandle(std::shared_ptr<LlmRegistry> registry, std::string route);
  RegistrationHandle(RegistrationHandle&&) noexcept;
  RegistrationHandle& operator=(RegistrationHandle&&) noexcept;

  // Withdraws the handle's routes and registers `adapter` at the end of the
  // listing (even under an unchanged name). Fails with DuplicateProvider
  // when the new name is live under another registration.
  base::Result<void, llm::LlmError> replace(AdapterPtr adapter, bool preset_backed);
  // Withdraws the handle's routes (names already gone are skipped).
  void dispose() &&;

  std::vector<std::string> routes() const;

 private:
  std::shared_ptr<LlmRegistry> registry_;
  mutable std::unique_ptr<std::mutex> mu_;
  std::vector<std::string> routes_;
};

class LlmRegistry : public std::enable_shared_from_this<LlmRegistry> {
 public:
  static std::shared_ptr<LlmRegistry> create();

  AdapterPtr get(std::string_view route) const;
  // The live adapter; else Auth ("no credential for provider '{}' -- sign in
  // or set an API key") when the route is dormant for the missing-credential
  // reason exactly; else NoAdapter.
  base::Result<AdapterPtr, llm::LlmError> get_adapter(std::string_view route) const;
  std::vector<ProviderListing> list_providers() const;

  // Registers under the adapter's provider name; DuplicateProvider when live.
  base::Result<RegistrationHandle, llm::LlmError> register_adapter(AdapterPtr adapter,
                                                                   bool preset_backed);
  // "provider not found: {}" for a route that is not live.
  base::Result<void, llm::LlmError> replace_adapter(std::string_view route, AdapterPtr adapter);
  void remove_adapter(std::string_view route);

  void register_configurable(ConfigurableProvider entry);
  void remove_configurable(std::string_view id);
  std::vector<ConfigurableProvider> list_configurable_providers() const;

  // Sets (text) or clears (nullopt) the route's last model-list fetch error.
  void record_fetch_error(std::string_view route, std::optional<std::string> error);
  std::optional<std::string> fetch_error(std::string_view route) const;

  // Each configurable route with its live adapter (null when dormant).
  std::vector<std::pair<ConfigurableProvider, AdapterPtr>> paired_providers() const;

  // The route's adapter, then its resolve_model().
  boost::asio::awaitable<base::Result<llm::ResolvedModel, llm::LlmError>> resolve_route_model(
      std::string route, std::string model) const;

 private:
  friend class RegistrationHandle;
  LlmRegistry() = default;

  struct Registered {
    AdapterPtr adapter;
    bool preset_backed = false;
  };
  using AdapterTable = std::vector<std::pair<std::string, Registered>>;
  static AdapterTable::iterator find(AdapterTable& t, std::string_view route);

  mutable std::shared_mutex adapters_mu_;
  AdapterTable adapters_;
  mutable std::shared_mutex configurable_mu_;
  std::vector<ConfigurableProvider> configurable_;
  mutable std::shared_mutex fetch_errors_mu_;
  std::unordered_map<std::string, std::string> fetch_errors_;
};

}  // namespace brelm::routes
