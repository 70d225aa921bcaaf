// The small requests the terminal UI's launcher and its tasks share: a
// unary reply turned into its value or an error text, and the session's
// follow stream (its arguments, its opening).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "json/value.h"
#include "protocol/web_api.h"
#include "tui_client/error.h"

namespace brelm::tui_client {

class BackendClient;

// The value of a success; for a failure the error "METHOD failed: MESSAGE
// (CODE)" (the details dropped).
base::Result<json::Value, ClientError> remote_value(protocol::RemoteResult reply,
                                                    std::string_view method);

// {"address":{"kind":"session","session_id":ID},"assistant_stream":true}:
// the session's events with its live reply, from a fresh snapshot.
json::Value follow_request(std::string_view session_id);

// Opens "session/follow" for the session and returns the stream id; its
// frames arrive later on the frame channel. Error: "tui: failed to open
// session/follow stream" with the client's error as cause.
boost::asio::awaitable<base::Result<uint64_t, ClientError>> open_follow_stream(
    BackendClient& client, std::string session_id);

}  // namespace brelm::tui_client
