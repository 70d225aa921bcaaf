// A session's identity: the one rule that ties every spelling of a session
// to the stores that hold something of it.
//
// A session's log, its goals and its jobs are keyed by a UUID; clients may
// name a session by any text. The id parsed as a UUID (any of the forms
// base::parse_uuid accepts) is that UUID; any other text stands for the
// name-based (version 5) UUID of its bytes in the OID namespace, so the same
// text always finds the same session. Written out, the UUID is the
// 36-character lower-case hyphenated form (`to_string()`), which can differ
// from the client's text even for an id that parses (upper case, braces, no
// hyphens).
//
// So a session has up to three spellings: the id a client created it under
// (the key it is live under in the actor registry, kept in its log), its
// log id (what its tools, and so its jobs and its subagent children, know
// it by), and any other text that parses to the same UUID. Every spelling
// names the same session in every request: a request's id is matched by
// live_session_key, and a session made live from its log comes up under
// the id it was created under whatever spelling asked for it, so that its
// listings carry that id (the SDK adapter names a session in its
// notifications as the host's prompt did). The functions below map one to the
// other; the code that reaches a store keyed by session goes through them
// rather than picking a spelling of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace brelm::actor {
class ActorRegistry;  // actor/registry.h
}

namespace brelm::server {

struct AppState;  // state.h

// Pure; any thread.
base::Uuid session_uuid(std::string_view id);

// What a new session's log keeps as the id a client created it under (its
// session_init's original_id), so that it is listed, found and made live
// under that id in later processes: `id`, unless it is the text of its
// UUID. Pure; any thread.
std::optional<std::string> original_id_of(std::string_view id);

// The key a session made live from its log is registered under, whatever
// spelling `address` asked for it with: the id it was created under as
// `recorded` (its log's original id, or for an older log the cold cache's)
// gives it when that names the same log; else, for an address that is a
// UUID, the UUID's text; else the address itself (the one text whose
// name-based UUID the log has). Pure; any thread.
std::string created_name(std::string_view address, const std::optional<std::string>& recorded);

// The key under which the stores keyed by session text hold the session
// `id` names, whatever its spelling: the job registry and the job store
// (a job's owner), the subagent spawner (a child's parent) and the turn
// engine's per-session state all learn a session from its tools, which know
// it by its log id. session_uuid(id).to_string(); pure, any thread.
std::string session_key(std::string_view id);

// The key the session `id` names is live under in `registry`: `id` itself
// when registered so, else the key of the live session running on its log;
// none when no session of that log is live. Any thread.
std::optional<std::string> live_session_key(const actor::ActorRegistry& registry,
                                            std::string_view id);

// The id clients know the session `id` names by (for a parent recorded by
// its log id, a job's owner): the key it is live under, else the id a
// client created it under (as the cold cache recorded it), else `id` as
// given. Any thread.
std::string client_session_id(const AppState& state, std::string_view id);

}  // namespace brelm::server
