/*
 * Reduces any spelling of a session id to one UUID and finds the spelling a caller needs. The
 * other functions build on session_uuid, so a name and its UUID written out lead to the same log;
 * they differ in where they look and in which text they hand back.
 */
#include "server/session_uuid.h"

#include "actor/registry.h"
#include "server/cold_cache.h"
#include "server/state.h"

namespace brelm::server {

base::Uuid session_uuid(std::string_view id) {
  if (auto parsed = base::parse_uuid(id)) return *parsed;
  return base::Uuid::new_v5(base::kUuidNamespaceOid, id);
}

std::optional<std::string> original_id_of(std::string_view id) {
  // Compares text, not UUIDs: an upper-case UUID differs from its lower-case key and is kept.
  if (id == session_key(id)) return std::nullopt;
  return std::string(id);
}

std::string session_key(std::string_view id) { return session_uuid(id).to_string(); }

std::string created_name(std::string_view address, const std::optional<std::string>& recorded) {
  const base::Uuid uuid = session_uuid(address);
  // If "chat" is recorded and the address is the UUID text of "chat", this returns "chat".
  if (recorded && session_uuid(*recorded) == uuid) return *recorded;
  if (base::parse_uuid(address)) return uuid.to_string();
  return std::string(address);
}

std::optional<std::string> live_session_key(const actor::ActorRegistry& registry,
                                            std::string_view id) {
  if (registry.contains(id)) return std::string(id);
  return registry.key_of_log(session_key(id));
}

std::string client_session_id(const AppState& state, std::string_view id) {
  // A null registry or cache is skipped, and a live key wins over a cached id.
  if (state.registry) {
    if (auto key = live_session_key(*state.registry, id)) return std::move(*key);
  }
  if (state.cold_session_cache) {
    if (auto original = state.cold_session_cache->original_id(session_uuid(id))) {
      return std::move(*original);
    }
  }
  return std::string(id);
}

}  // namespace brelm::server
