/*
 * Looks up, registers, swaps and withdraws adapters in a vector scanned by route name, so listing
 * order is simply the vector's order. Registration yields a handle that remembers its route names
 * and later edits the registry's adapter table directly, under the registry's lock. Lookups copy a
 * shared pointer out under a shared lock, which lets a swap go ahead while a caller still uses the
 * old adapter. A failed lookup consults the configurable entries to tell a missing credential from
 * other causes.
 */
#include "routes/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include "llm/adapter.h"

namespace brelm::routes {

using llm::LlmError;

// The mutex sits behind a pointer so that the handle can be moved. A moved-from handle has a null
// registry and mutex: dispose() returns at once on it, but routes() and replace() need a handle
// that still owns both.
RegistrationHandle::RegistrationHandle(std::shared_ptr<LlmRegistry> registry, std::string route)
    : registry_(std::move(registry)), mu_(std::make_unique<std::mutex>()), routes_{std::move(route)} {}
RegistrationHandle::RegistrationHandle(RegistrationHandle&&) noexcept = default;
RegistrationHandle& RegistrationHandle::operator=(RegistrationHandle&&) noexcept = default;

std::vector<std::string> RegistrationHandle::routes() const {
  std::lock_guard lock(*mu_);
  return routes_;
}

base::Result<void, LlmError> RegistrationHandle::replace(AdapterPtr adapter, bool preset_backed) {
  std::string name(adapter->provider_name());
  LlmRegistry& r = *registry_;
  // Declared before the lock, so reverse destruction order lets the last reference to an old
  // adapter go after the table is unlocked.
  std::vector<AdapterPtr> released;  // dropped after the locks
  std::unique_lock lock(r.adapters_mu_);
  // A copy is enough: replace() and dispose() change routes_ while holding the adapter lock
  // exclusively, so neither can alter the list before this call ends.
  std::vector<std::string> mine;
  {
    std::lock_guard g(*mu_);
    mine = routes_;
  }
  bool is_mine = std::find(mine.begin(), mine.end(), name) != mine.end();
  // Checked before anything is withdrawn, so a refused replacement leaves the old routes live. A
  // handle holding "a" may register "a" again, but not "b" while another registration has it live.
  if (!is_mine && LlmRegistry::find(r.adapters_, name) != r.adapters_.end()) {
    return base::Fail(LlmError::duplicate_provider(name));
  }
  for (const std::string& route : mine) {
    auto it = LlmRegistry::find(r.adapters_, route);
    if (it != r.adapters_.end()) {
      released.push_back(std::move(it->second.adapter));
      r.adapters_.erase(it);
    }
  }
  r.adapters_.emplace_back(name, LlmRegistry::Registered{std::move(adapter), preset_backed});
  std::lock_guard g(*mu_);
  routes_ = {std::move(name)};
  return {};
}

void RegistrationHandle::dispose() && {
  if (!registry_) return;
  {
    std::unique_lock lock(registry_->adapters_mu_);
    std::lock_guard g(*mu_);
    for (const std::string& route : routes_) {
      auto it = LlmRegistry::find(registry_->adapters_, route);
      if (it != registry_->adapters_.end()) registry_->adapters_.erase(it);
    }
    routes_.clear();
  }
  // Comes last because the lock above lives in the registry and this may be its final reference. A
  // second dispose() then stops at the null check.
  registry_.reset();
}

std::shared_ptr<LlmRegistry> LlmRegistry::create() {
  return std::shared_ptr<LlmRegistry>(new LlmRegistry());
}

// The caller must hold the adapter lock for as long as it uses the iterator.
LlmRegistry::AdapterTable::iterator LlmRegistry::find(AdapterTable& t, std::string_view route) {
  return std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.first == route; });
}

AdapterPtr LlmRegistry::get(std::string_view route) const {
  std::shared_lock lock(adapters_mu_);
  for (const auto& [name, reg] : adapters_) {
    if (name == route) return reg.adapter;
  }
  return nullptr;
}

base::Result<AdapterPtr, LlmError> LlmRegistry::get_adapter(std::string_view route) const {
  // get() has let go of the adapter lock before the configurable lock is taken. Nesting them in
  // this order could deadlock with paired_providers(), which takes them the other way round.
  if (AdapterPtr a = get(route)) return a;
  std::shared_lock lock(configurable_mu_);
  for (const ConfigurableProvider& c : configurable_) {
    if (c.id == route && c.error && *c.error == kNoCredentialReason) {
      return base::Fail(LlmError::auth(
          fmt::format("no credential for provider '{}' -- sign in or set an API key", route)));
    }
  }
  return base::Fail(LlmError::no_adapter(std::string(route)));
}

std::vector<ProviderListing> LlmRegistry::list_providers() const {
  std::shared_lock lock(adapters_mu_);
  std::vector<ProviderListing> out;
  for (const auto& [name, reg] : adapters_) {
    // The two names can differ: replace_adapter() keeps the route key whatever the new adapter
    // calls itself.
    out.push_back({name, std::string(reg.adapter->provider_name()), reg.preset_backed});
  }
  return out;
}

base::Result<RegistrationHandle, LlmError> LlmRegistry::register_adapter(AdapterPtr adapter,
                                                                         bool preset_backed) {
  std::string name(adapter->provider_name());
  {
    // One exclusive lock spans the check and the insert, so two racing registrations of a name
    // cannot both succeed.
    std::unique_lock lock(adapters_mu_);
    if (find(adapters_, name) != adapters_.end()) {
      return base::Fail(LlmError::duplicate_provider(name));
    }
    adapters_.emplace_back(name, Registered{std::move(adapter), preset_backed});
  }
  return RegistrationHandle(shared_from_this(), std::move(name));
}

base::Result<void, LlmError> LlmRegistry::replace_adapter(std::string_view route,
                                                          AdapterPtr adapter) {
  AdapterPtr old;
  std::unique_lock lock(adapters_mu_);
  auto it = find(adapters_, route);
  if (it == adapters_.end()) {
    return base::Fail(LlmError::provider(fmt::format("provider not found: {}", route)));
  }
  // Key, position and the preset_backed flag stay. The old adapter is released after the unlock,
  // because its variable is declared before the lock.
  old = std::exchange(it->second.adapter, std::move(adapter));
  return {};
}

void LlmRegistry::remove_adapter(std::string_view route) {
  std::unique_lock lock(adapters_mu_);
  auto it = find(adapters_, route);
  if (it != adapters_.end()) adapters_.erase(it);
}

void LlmRegistry::register_configurable(ConfigurableProvider entry) {
  std::unique_lock lock(configurable_mu_);
  for (ConfigurableProvider& c : configurable_) {
    if (c.id == entry.id) {
      c = std::move(entry);
      return;
    }
  }
  configurable_.push_back(std::move(entry));
}

void LlmRegistry::remove_configurable(std::string_view id) {
  std::unique_lock lock(configurable_mu_);
  std::erase_if(configurable_, [&](const ConfigurableProvider& c) { return c.id == id; });
}

std::vector<ConfigurableProvider> LlmRegistry::list_configurable_providers() const {
  std::shared_lock lock(configurable_mu_);
  return configurable_;
}

void LlmRegistry::record_fetch_error(std::string_view route, std::optional<std::string> error) {
  std::unique_lock lock(fetch_errors_mu_);
  if (error) {
    fetch_errors_.insert_or_assign(std::string(route), std::move(*error));
  } else {
    fetch_errors_.erase(std::string(route));
  }
}

std::optional<std::string> LlmRegistry::fetch_error(std::string_view route) const {
  std::shared_lock lock(fetch_errors_mu_);
  auto it = fetch_errors_.find(std::string(route));
  if (it == fetch_errors_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<ConfigurableProvider, AdapterPtr>> LlmRegistry::paired_providers() const {
  std::shared_lock c_lock(configurable_mu_);
  std::shared_lock a_lock(adapters_mu_);
  std::vector<std::pair<ConfigurableProvider, AdapterPtr>> out;
  for (const ConfigurableProvider& c : configurable_) {
    AdapterPtr live;
    for (const auto& [name, reg] : adapters_) {
      if (name == c.id) live = reg.adapter;
    }
    out.emplace_back(c, std::move(live));
  }
  return out;
}

// The strings are taken by value because the body does not start until awaited, when a caller's
// views could already dangle. The registry itself must outlive the call.
boost::asio::awaitable<base::Result<llm::ResolvedModel, LlmError>> LlmRegistry::resolve_route_model(
    std::string route, std::string model) const {
  auto adapter = get_adapter(route);
  if (!adapter) co_return base::Fail(std::move(adapter).error());
  co_return (*adapter)->resolve_model(model);
}

}  // namespace brelm::routes
