#include "tui_client/http_ws_client.h"

#include <utility>

namespace brelm::tui_client {

namespace asio = boost::asio;

HttpWsClient::HttpWsClient(asio::any_io_executor executor, std::shared_ptr<HttpClient> http,
                           std::string token, WsConnectOptions ws_options)
    : executor_(std::move(executor)),
      http_(std::move(http)),
      ws_options_(ws_options),
      launch_token_(std::move(token)) {
  auto [tx, rx] = async::unbounded_channel<ClientFrame>();
  frames_tx_ = std::move(tx);
  frames_rx_.emplace(std::move(rx));
}

asio::awaitable<base::Result<std::shared_ptr<HttpWsClient>, ClientError>> HttpWsClient::create(
    asio::any_io_executor executor, std::string host, uint16_t port, std::string token,
    HttpWsClientOptions options) {
  auto http = HttpClient::create(executor, host, port, options.http);
  if (!http) co_return base::Fail(std::move(http).error());
  auto authenticated = co_await (*http)->authenticate(token);
  if (!authenticated) co_return base::Fail(std::move(authenticated).error());
  co_return std::make_shared<HttpWsClient>(std::move(executor), std::move(*http),
                                           std::move(token), options.ws);
}

std::string HttpWsClient::mux_url(std::string_view base_url) {
  std::string url = std::string(base_url) + "/api/mux";
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url;
}

asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> HttpWsClient::rpc(
    std::string endpoint, json::Value args) {
  auto result = co_await http_->rpc(std::move(endpoint), std::move(args));
  co_return result;
}

asio::awaitable<base::Result<void, ClientError>> HttpWsClient::connect() {
  async::MutexGuard guard = co_await mux_lock_.lock();
  if (mux_ && mux_->connected()) co_return base::Result<void, ClientError>();
  const std::string url = mux_url(http_->base_url());
  if (!http_->session_cookie_header()) {
    std::string token;
    {
      std::lock_guard lock(token_mu_);
      token = launch_token_;
    }
    auto authenticated = co_await http_->authenticate(std::move(token));
    if (!authenticated) co_return base::Fail(std::move(authenticated).error());
  }
  std::string cookie = http_->session_cookie_header().value_or("");
  std::string origin = http_->base_url();
  auto connected = co_await connect_ws_mux(executor_, url, std::move(cookie), std::move(origin),
                                           frames_tx_, ws_options_);
  if (!connected) co_return base::Fail(std::move(connected).error());
  // The dead connection, if any, goes: its writer's queue closes.
  mux_ = std::move(*connected);
  co_return base::Result<void, ClientError>();
}

asio::awaitable<base::Result<uint64_t, ClientError>> HttpWsClient::open_stream(
    std::string endpoint, json::Value args) {
  auto connected = co_await connect();
  if (!connected) co_return base::Fail(std::move(connected).error());
  const uint64_t id = next_stream_id_.fetch_add(1);
  async::MutexGuard guard = co_await mux_lock_.lock();
  if (!mux_) co_return base::Fail(ClientError("ws mux not connected"));
  auto sent = mux_->send(stream_open(endpoint, std::move(args), id));
  if (!sent) co_return base::Fail(std::move(sent).error());
  co_return id;
}

asio::awaitable<base::Result<void, ClientError>> HttpWsClient::cancel_stream(uint64_t stream_id) {
  async::MutexGuard guard = co_await mux_lock_.lock();
  if (!mux_) co_return base::Result<void, ClientError>();
  auto sent = mux_->send(stream_cancel(stream_id));
  co_return sent;
}

base::Result<async::Receiver<ClientFrame>, ClientError> HttpWsClient::subscribe() {
  std::optional<async::Receiver<ClientFrame>> rx;
  {
    std::lock_guard lock(frames_rx_mu_);
    rx.swap(frames_rx_);
  }
  if (!rx) {
    return base::Fail(ClientError("subscribe called twice — the frame channel has one consumer"));
  }
  return std::move(*rx);
}

asio::awaitable<bool> HttpWsClient::is_connected() {
  async::MutexGuard guard = co_await mux_lock_.lock();
  co_return mux_ && mux_->connected();
}

asio::awaitable<void> HttpWsClient::shutdown() {
  async::MutexGuard guard = co_await mux_lock_.lock();
  std::shared_ptr<WsMux> mux = std::move(mux_);
  mux_.reset();
  if (mux) co_await mux->close();
}

}  // namespace brelm::tui_client
