/*
 * Checks each registered id against the profiles in turn, so the result keeps the order and any
 * duplicates of `registered`.
 */
#include "app/helpers.h"

#include <algorithm>

namespace brelm::app {

std::vector<std::string> collect_route_keys_except_stub(
    const std::vector<std::string>& registered,
    const std::vector<config::ProviderProfile>& profiles) {
  std::vector<std::string> stale;
  for (const std::string& key : registered) {
    if (key == "stub") continue;
    const bool configured = std::any_of(profiles.begin(), profiles.end(),
                                        [&](const config::ProviderProfile& p) { return p.id == key; });
    // With registered "stub", "a", "b" and one profile "a", only "b" is added.
    if (!configured) stale.push_back(key);
  }
  return stale;
}

}  // namespace brelm::app
