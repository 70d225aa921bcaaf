#include "tui_client/http_client.h"

#include <utility>

#include <fmt/format.h>

#include "base/uuid.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/tls_policy.h"
#include "json/content.h"
#include "protocol/records.h"

namespace brelm::tui_client {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum RemoteResult";
// A reply larger than this is no reply of our own server.
constexpr std::uint64_t kMaxReplyBytes = 64ull << 20;

// The member `key` of `map` when it occurs exactly once.
const json::Content* only(const json::Content::Map& map, std::string_view key, bool& repeated) {
  const json::Content* found = nullptr;
  for (const auto& [k, v] : map) {
    const std::string* name = k.if_string();
    if (!name || *name != key) continue;
    if (found) {
      repeated = true;
      return nullptr;
    }
    found = &v;
  }
  return found;
}

std::optional<protocol::RemoteError> read_remote_error(const json::Content& c) {
  auto value = c.to_value();
  if (!value) return std::nullopt;
  auto error = protocol::parse_record<protocol::RemoteError>(*value);
  if (!error) return std::nullopt;
  if (error->details && error->details->is_null()) error->details.reset();
  return std::move(*error);
}

}  // namespace

base::Result<protocol::RemoteResult, std::string> decode_remote_result(std::string_view body) {
  auto parsed = json::Content::parse(body);
  if (!parsed) return base::Fail(parsed.error().message);
  const json::Content::Map* map = parsed->if_map();
  if (!map) return base::Fail(std::string(kNoVariant));
  bool repeated = false;
  const json::Content* ok = only(*map, "ok", repeated);
  if (!ok || repeated || !ok->is_bool()) return base::Fail(std::string(kNoVariant));
  if (const json::Content* value = only(*map, "value", repeated); value && !repeated) {
    auto v = value->to_value();
    if (v) return protocol::RemoteResult::ok(std::move(*v));
  }
  repeated = false;
  if (const json::Content* error = only(*map, "error", repeated); error && !repeated) {
    if (auto e = read_remote_error(*error)) return protocol::RemoteResult{std::move(*e)};
  }
  return base::Fail(std::string(kNoVariant));
}

std::string http_base_url(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("http://[{}]:{}", host, port);
  }
  return fmt::format("http://{}:{}", host, port);
}

std::optional<std::string> cookie_pair(std::string_view set_cookie) {
  for (unsigned char c : set_cookie) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

HttpClient::HttpClient(std::shared_ptr<http::Client> client, std::string base_url,
                       HttpClientOptions options)
    : client_(std::move(client)), base_url_(std::move(base_url)), options_(options) {}

base::Result<std::shared_ptr<HttpClient>, ClientError> HttpClient::create(
    asio::any_io_executor executor, std::string_view host, uint16_t port,
    HttpClientOptions options) {
  http::ClientOptions opts;
  opts.tls = http::tls_policy::snapshot();
  // An http_proxy of the environment would take loopback calls elsewhere.
  opts.use_proxies = false;
  opts.timeouts.request = options.request_timeout;
  auto client = http::Client::create(std::move(executor), std::move(opts));
  if (!client) return base::Fail(ClientError("failed to build http client", client.error().message));
  return std::shared_ptr<HttpClient>(
      new HttpClient(std::move(*client), http_base_url(host, port), options));
}

std::optional<std::string> HttpClient::session_cookie_header() const {
  std::lock_guard lock(cookie_mu_);
  return cookie_;
}

asio::awaitable<base::Result<void, ClientError>> HttpClient::authenticate(std::string token) {
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/?token={}", base_url_, token);
  auto sent = co_await client_->send(std::move(request));
  if (!sent) {
    co_return base::Fail(
        ClientError(fmt::format("auth request failed: {}", base_url_), sent.error().message));
  }
  const int status = sent->status();
  if (status == 200) co_return base::Result<void, ClientError>();
  if (status == 302) {
    std::optional<std::string> cookie;
    if (auto header = sent->headers().first("set-cookie")) cookie = cookie_pair(*header);
    std::lock_guard lock(cookie_mu_);
    cookie_ = std::move(cookie);
    co_return base::Result<void, ClientError>();
  }
  if (status == 401) co_return base::Fail(ClientError("auth failed: launch token rejected (401)"));
  co_return base::Fail(
      ClientError(fmt::format("auth failed: unexpected HTTP {} from {}", status, base_url_)));
}

asio::awaitable<base::Result<protocol::RemoteResult, ClientError>> HttpClient::rpc(
    std::string endpoint, json::Value args) {
  protocol::RpcRequest envelope;
  envelope.endpoint = endpoint;
  envelope.args = std::move(args);
  envelope.request_id = base::Uuid::new_v4().to_string();
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/api/rpc", base_url_);
  request.headers.push_back({"Content-Type", "application/json"});
  if (auto cookie = session_cookie_header()) {
    if (!http::valid_header_value(*cookie)) {
      co_return base::Fail(ClientError(fmt::format("rpc {} request failed", endpoint),
                                       "invalid cookie header value"));
    }
    request.headers.push_back({"Cookie", std::move(*cookie)});
  }
  request.body = base::Shared<std::string>(protocol::write_record(envelope));
  request.max_body_bytes = kMaxReplyBytes;
  auto sent = co_await client_->send(std::move(request));
  if (!sent) {
    co_return base::Fail(
        ClientError(fmt::format("rpc {} request failed", endpoint), sent.error().message));
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    const std::string line = fmt::format("{} {}", status, http::canonical_reason(status));
    co_return protocol::RemoteResult::err("http/" + line, "HTTP " + line);
  }
  auto body = co_await sent->read_all();
  if (!body) {
    co_return base::Fail(ClientError(fmt::format("rpc {} response decode failed", endpoint),
                                     body.error().message));
  }
  auto decoded = decode_remote_result(*body);
  if (!decoded) {
    co_return base::Fail(
        ClientError(fmt::format("rpc {} response decode failed", endpoint), decoded.error()));
  }
  co_return std::move(*decoded);
}

}  // namespace brelm::tui_client
