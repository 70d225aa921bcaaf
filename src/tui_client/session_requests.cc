#include "tui_client/session_requests.h"

#include <utility>

#include <fmt/format.h>

#include "tui_client/backend_client.h"

namespace brelm::tui_client {

base::Result<json::Value, ClientError> remote_value(protocol::RemoteResult reply,
                                                    std::string_view method) {
  if (reply.is_ok()) return std::get<0>(std::move(reply.value));
  const protocol::RemoteError& error = reply.error();
  return base::Fail(
      ClientError(fmt::format("{} failed: {} ({})", method, error.message, error.code)));
}

json::Value follow_request(std::string_view session_id) {
  json::Object address;
  address.insert_or_assign("kind", json::Value("session"));
  address.insert_or_assign("session_id", json::Value(std::string(session_id)));
  json::Object request;
  request.insert_or_assign("address", json::Value(std::move(address)));
  request.insert_or_assign("assistant_stream", json::Value(true));
  return json::Value(std::move(request));
}

boost::asio::awaitable<base::Result<uint64_t, ClientError>> open_follow_stream(
    BackendClient& client, std::string session_id) {
  json::Value args = follow_request(session_id);
  auto opened = co_await client.open_stream("session/follow", std::move(args));
  if (!opened) co_return base::Fail(opened.error().wrap("tui: failed to open session/follow stream"));
  co_return *opened;
}

}  // namespace brelm::tui_client
