// The unary RPC surface, without a transport: one method call in, one
// RemoteResult out. POST /api/rpc hands every decoded envelope here (the
// composition fills the HTTP server's slot with `dispatch`), and so does
// the SDK's stdio mode.
//
// A method is chosen by its exact name (case-sensitive, no trimming); an
// unknown name, or a method this build does not serve yet, answers
// gateway/bad-request "unknown endpoint: {name}". The handler then runs to
// completion inside the call and its result comes back unchanged. Each
// handler reads `args` into its own request record first; a record that
// does not read answers gateway/bad-request with "invalid args: " (three
// methods use a prefix of their own) and the reader's message.
//
// Every reply value is a json::Value, so the keys of every object go out
// in ascending byte order.
//
// Thread-safe: calls run concurrently; handlers meet only in the services
// of the state (actors, stores, hubs).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "protocol/web_api.h"

namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::rpc {

// Logs "rpc_unary dispatch" at debug level with `endpoint` and `request_id`
// (never `args`), then runs the method.
boost::asio::awaitable<protocol::RemoteResult> dispatch(std::string name,
                                                        std::optional<std::string> request_id,
                                                        json::Value args,
                                                        const server::AppState& state);

// Whether `name` is one of the 56 method names (served or not).
bool is_method_name(std::string_view name);

}  // namespace brelm::rpc
