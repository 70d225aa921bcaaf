// The UUID a session is known by, whatever id text a client gave it.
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
// Pure; any thread.
#pragma once

#include <string_view>

#include "base/uuid.h"

namespace brelm::server {

base::Uuid session_uuid(std::string_view id);

}  // namespace brelm::server
