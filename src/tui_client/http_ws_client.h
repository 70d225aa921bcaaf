// HttpWsClient: the BackendClient over the child server's wire. Unary
// calls go through the shared HttpClient (POST /api/rpc with the session
// cookie); streams share one /api/mux WebSocket, a WsMux, replaced when it
// is lost. The frame channel, its one receiver and the stream-id counter
// live as long as the client, across every reconnection.
//
// Locks: the connection slot is an async mutex that `connect` holds through
// a whole reconnection (token exchange and WebSocket set-up) and that
// `open_stream`, `cancel_stream`, `is_connected` and `shutdown` take; `rpc`
// never does. The receiver and the launch token sit behind plain mutexes
// held only to take or copy them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "async/sync.h"
#include "tui_client/backend_client.h"
#include "tui_client/http_client.h"
#include "tui_client/ws_mux.h"

namespace brelm::tui_client {

struct HttpWsClientOptions {
  HttpClientOptions http;
  WsConnectOptions ws;
};

class HttpWsClient final : public BackendClient {
 public:
  // Builds the HTTP client for `host`:`port` and trades `token` for the
  // session cookie; opens no WebSocket yet. Errors: those of HttpClient.
  static boost::asio::awaitable<base::Result<std::shared_ptr<HttpWsClient>, ClientError>> create(
      boost::asio::any_io_executor executor, std::string host, uint16_t port, std::string token,
      HttpWsClientOptions options = {});

  boost::asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> rpc(
      std::string endpoint, json::Value args) override;
  boost::asio::awaitable<base::Result<uint64_t, ClientError>> open_stream(
      std::string endpoint, json::Value args) override;
  boost::asio::awaitable<base::Result<void, ClientError>> cancel_stream(
      uint64_t stream_id) override;
  base::Result<async::Receiver<ClientFrame>, ClientError> subscribe() override;
  // Without a cookie held, a token exchange comes first; then the
  // WebSocket set-up, whose errors come back unchanged.
  boost::asio::awaitable<base::Result<void, ClientError>> connect() override;
  boost::asio::awaitable<bool> is_connected() override;
  boost::asio::awaitable<void> shutdown() override;

  const std::shared_ptr<HttpClient>& http_client() const { return http_; }
  // "ws://HOST:PORT/api/mux" for the base URL "http://HOST:PORT".
  static std::string mux_url(std::string_view base_url);

  HttpWsClient(boost::asio::any_io_executor executor, std::shared_ptr<HttpClient> http,
               std::string token, WsConnectOptions ws_options);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<HttpClient> http_;
  WsConnectOptions ws_options_;
  async::UnboundedSender<ClientFrame> frames_tx_;
  async::Mutex mux_lock_;
  std::shared_ptr<WsMux> mux_;  // guarded by mux_lock_
  std::mutex frames_rx_mu_;
  std::optional<async::Receiver<ClientFrame>> frames_rx_;  // guarded by frames_rx_mu_
  std::atomic<uint64_t> next_stream_id_{1};
  std::mutex token_mu_;
  std::string launch_token_;  // guarded by token_mu_
};

}  // namespace brelm::tui_client
