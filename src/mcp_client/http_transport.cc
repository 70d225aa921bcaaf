/*
 * Carries MCP over HTTP: each JSON-RPC request is a POST, and its reply comes back as one JSON
 * body or inside an event stream. Public operations start a matching _impl coroutine and hold the
 * transport alive for it. Requests that expect a reply pass through send_request, which adds the
 * headers, stores the session id and tries once more after a 401. The mutex guards the headers,
 * session id, status and refresher, and is released before each co_await. connect() obtains the
 * session that later requests name, and disconnect() forgets it.
 */
#include "mcp_client/http_transport.h"

#include <algorithm>

#include <fmt/format.h>

#include "async/task.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "http/sse.h"
#include "http/tls_policy.h"
#include "log/log.h"
#include "mcp_client/internal/calls.h"
#include "mcp_client/url.h"

namespace brelm::mcp_client {

namespace {

constexpr std::string_view kTarget = "mcp_client::transport::http";
constexpr std::string_view kSessionHeader = "mcp-session-id";

using Millis = std::chrono::milliseconds;

// Rounds up, so a limit of 500 µs becomes 1 ms and not 0, which would mean no limit at all.
Millis to_millis(std::chrono::nanoseconds d) { return std::chrono::ceil<Millis>(d); }

// Visible ASCII and horizontal tabs only: the header values this transport
// takes over from a response.
bool visible_ascii(std::string_view v) {
  // Carriage return and line feed fail here, and so does each byte of a multi-byte UTF-8
  // character. An empty value passes.
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == 9 || (u >= 32 && u <= 126);
  });
}

bool timed_out(const http::HttpError& e) {
  return e.kind == http::ErrorKind::kHeaderTimeout || e.kind == http::ErrorKind::kIdleTimeout ||
         e.kind == http::ErrorKind::kRequestTimeout;
}

McpError client_failure(const http::HttpError& e, std::chrono::nanoseconds per_wait,
                        std::optional<std::chrono::nanoseconds> whole) {
  // Comes before the general test, which accepts this kind too: the error should name the limit
  // that ran out. With 30 s per wait and 5 s for the whole request, running out of the latter
  // reports 5s.
  if (e.kind == http::ErrorKind::kRequestTimeout && whole) return McpError::timed_out(*whole);
  if (timed_out(e)) return McpError::timed_out(per_wait);
  return McpError::from_http(e);
}

McpError body_too_large() {
  return McpError::transport(
      fmt::format("response body exceeded {} bytes", http_transport::kBodyLimit));
}

// The whole body as text (invalid UTF-8 replaced), at most kBodyLimit bytes.
asio::awaitable<McpResult<std::string>> read_body(http::Response& response,
                                                  std::chrono::nanoseconds per_wait,
                                                  std::optional<std::chrono::nanoseconds> whole) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return base::Fail(client_failure(chunk.error(), per_wait, whole));
    // An empty optional marks the end of the body; a chunk that is merely an empty string does
    // not.
    if (!*chunk) break;
    // Tested before appending, so the buffer never outgrows the limit, while a body of exactly
    // kBodyLimit bytes is accepted.
    if (body.size() + (*chunk)->size() > http_transport::kBodyLimit) {
      co_return base::Fail(body_too_large());
    }
    body += **chunk;
  }
  // Done once on the joined text: a chunk border may fall inside a character, and repairing chunk
  // by chunk would destroy both halves.
  co_return base::utf8_lossy(body);
}

// Names match without regard to case and the newcomer wins, so "Accept" from the configuration
// replaces a default "accept" and is not sent beside it.
void replace_header(std::vector<http::Header>& list, http::Header h) {
  std::erase_if(list, [&](const http::Header& x) { return http::iequals(x.name, h.name); });
  list.push_back(std::move(h));
}

}  // namespace

namespace http_transport {

// Accepts only a body that is one response carrying the expected id. Text that is no JSON gives
// kJsonRpcParse, the other mismatches kTransport. A response holding a JSON-RPC error object still
// succeeds here; send_request turns it into a failure.
McpResult<JsonRpcResponse> parse_direct_response(std::string_view body, std::uint64_t expected_id) {
  auto value = json::Value::parse(body);
  if (!value) return base::Fail(McpError::json_rpc_parse(value.error().message));
  auto message = parse_jsonrpc_message(*value);
  if (!message) {
    return base::Fail(McpError::transport("unparseable response: " + std::string(body)));
  }
  auto* response = std::get_if<JsonRpcResponse>(&*message);
  if (response == nullptr) {
    return base::Fail(McpError::transport("expected response, got notification"));
  }
  if (response->id != expected_id) {
    return base::Fail(McpError::transport(
        fmt::format("response id mismatch: expected {}, got {}", expected_id, response->id)));
  }
  return std::move(*response);
}

// Joins repeated headers in order, so "Basic" and "Bearer" give "Basic, Bearer". Values with
// characters outside visible ASCII are passed over, and nullopt means that no text was left.
std::optional<std::string> read_www_authenticate(const http::Headers& headers) {
  std::string joined;
  bool any = false;
  for (std::string_view v : headers.all("www-authenticate")) {
    if (!visible_ascii(v)) continue;
    if (any) joined += ", ";
    joined += v;
    any = true;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Counts characters, not bytes, so the cut never splits one: "héllo" with limit 2 stops at byte 3
// and gives "hé...". Text of exactly the limit comes back without dots.
std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "...";
}

}  // namespace http_transport

McpResult<std::shared_ptr<StreamableHttpTransport>> StreamableHttpTransport::create(
    boost::asio::any_io_executor executor, std::string url, HeaderMap headers,
    std::chrono::nanoseconds timeout, http_transport::Limits limits,
    http::RedirectPolicy redirect_policy) {
  http::ClientOptions options;
  options.tls = http::tls_policy::snapshot();
  options.redirect_policy = std::move(redirect_policy);
  auto client = http::Client::create(executor, options);
  if (!client) client = http::Client::create(executor, options);
  if (!client) client = http::Client::create(executor, http::ClientOptions{});
  if (!client) return base::Fail(McpError::from_http(client.error()));
  // A shared_ptr has to own the transport from the start, since its operations call
  // shared_from_this().
  std::shared_ptr<StreamableHttpTransport> t(new StreamableHttpTransport());
  t->executor_ = std::move(executor);
  t->url_ = std::move(url);
  t->headers_ = std::move(headers);
  t->timeout_ = timeout;
  t->limits_ = limits;
  t->client_ = std::move(*client);
  return t;
}

// Leaves the headers in use alone: the base set given here takes effect at the first successful
// refresh, where the fresh values are laid over it.
void StreamableHttpTransport::set_auth_refresher(std::shared_ptr<TransportAuthRefresher> refresher,
                                                 HeaderMap base_headers) {
  std::lock_guard lock(mu_);
  auth_refresher_ = std::move(refresher);
  base_headers_ = std::move(base_headers);
}

std::vector<http::Header> StreamableHttpTransport::build_headers() const {
  std::vector<http::Header> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : headers_) {
    // A malformed name or value drops that one header and lets the request go out with the others.
    if (!http::valid_header_name(name) || !http::valid_header_value(value)) continue;
    replace_header(out, {name, value});
  }
  return out;
}

// All configured headers count as sensitive, not just Authorization, because a server may expect
// its key under a name of its own.
std::vector<std::string> StreamableHttpTransport::credential_names() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& entry : headers_) out.push_back(entry.first);
  return out;
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::vector<http::Header> StreamableHttpTransport::post_headers() const {
  std::vector<http::Header> list = {{"content-type", "application/json"},
                                    {"accept", "application/json, text/event-stream"}};
  // Configured headers come after the two defaults so that they can replace them. build_headers()
  // and session_id() each lock mu_, so the caller must not hold it.
  for (http::Header& h : build_headers()) replace_header(list, std::move(h));
  if (auto sid = session_id()) list.push_back({std::string(kSessionHeader), *sid});
  return list;
}

// The first two limits apply to single waits and start anew, so a reply that keeps arriving can
// last longer than timeout_. Only `whole` bounds the request from start to end.
http::Timeouts StreamableHttpTransport::waits(std::optional<std::chrono::nanoseconds> whole) const {
  http::Timeouts t;
  t.headers = to_millis(timeout_);
  t.idle = to_millis(timeout_);
  if (whole) t.request = to_millis(*whole);
  return t;
}

// Sends one request and returns its matching response. A JSON-RPC error object in the reply
// becomes a kJsonRpc failure, so a caller that gets a value need not look for one. The loop runs
// twice at most, the second time after a refresh.
asio::awaitable<McpResult<JsonRpcResponse>> StreamableHttpTransport::send_request(
    std::string method, std::optional<json::Value> params,
    std::optional<std::chrono::nanoseconds> whole) {
  auto self = shared_from_this();
  // A zero limit has passed before anything could answer (curl would read
  // 0 as "no limit").
  if (timeout_ <= std::chrono::nanoseconds::zero()) {
    co_return base::Fail(McpError::timed_out(timeout_));
  }
  bool refreshed = false;
  for (;;) {
    // The retry takes a new id as well, and the atomic step gives concurrent calls different ones,
    // so a reply can be matched to a single attempt.
    std::uint64_t id = next_id_.fetch_add(1);
    http::Request request;
    request.method = "POST";
    request.url = url_;
    // Built inside the loop, so that the retry carries the refreshed headers. Method and params
    // are likewise copied into each attempt, not moved.
    request.headers = post_headers();
    request.sensitive_headers = credential_names();
    request.body = jsonrpc_request_write(JsonRpcRequest(id, method, params));
    request.timeouts = waits(whole);
    auto sent = co_await client_->send(std::move(request));
    if (!sent) co_return base::Fail(client_failure(sent.error(), timeout_, whole));
    http::Response response = std::move(*sent);

    // A second 401 no longer enters here: it goes on to the error branch below and is reported as
    // http status 401 with its body.
    if (response.status() == 401 && !refreshed) {
      refreshed = true;
      // Must be read before the response is moved away on the next line.
      auto challenge = http_transport::read_www_authenticate(response.headers());
      { http::Response dropped = std::move(response); }  // its body is never read
      auto go = co_await try_refresh_auth(std::move(challenge));
      if (!go) co_return base::Fail(std::move(go).error());
      continue;
    }

    if (auto sid = response.headers().first(kSessionHeader); sid && visible_ascii(*sid)) {
      // Runs for error statuses too, and a later reply may replace the id. The value was tested
      // for visible ASCII because post_headers() sends it back as a header.
      std::lock_guard lock(mu_);
      session_id_ = std::string(*sid);
    }

    McpResult<JsonRpcResponse> reply = base::Fail(McpError::transport("no reply"));
    if (response.status() >= 200 && response.status() <= 299) {
      std::string_view type = response.headers().first("content-type").value_or("");
      // An unreadable content type counts as missing, and the body is then read as plain JSON.
      // Searching within the value allows for parameters, as in "text/event-stream;
      // charset=utf-8".
      if (!visible_ascii(type)) type = {};
      if (type.find("text/event-stream") != std::string_view::npos) {
        reply = co_await read_sse_response(response, id);
      } else {
        auto body = co_await read_body(response, timeout_, whole);
        if (!body) co_return base::Fail(std::move(body).error());
        reply = http_transport::parse_direct_response(*body, id);
      }
    } else {
      auto body = co_await read_body(response, timeout_, whole);
      if (!body) co_return base::Fail(std::move(body).error());
      co_return base::Fail(McpError::http_status(
          static_cast<std::uint16_t>(response.status()),
          http_transport::truncate_chars(*body, http_transport::kErrorBodyChars)));
    }
    if (!reply) co_return reply;
    if (reply->error) {
      co_return base::Fail(McpError::json_rpc(reply->error->code, reply->error->message));
    }
    co_return reply;
  }
}

// Success means that the headers were replaced and the request is worth repeating. Without a
// refresher, or when it fails, the result is kAuthExpired with the server's challenge for the
// caller to use.
asio::awaitable<McpStatus> StreamableHttpTransport::try_refresh_auth(
    std::optional<std::string> challenge) {
  std::shared_ptr<TransportAuthRefresher> refresher;
  {
    // The pointer is copied so that the lock ends before the refresh is awaited. Holding it across
    // the wait would stall other calls, and the coroutine might resume on another thread.
    std::lock_guard lock(mu_);
    refresher = auth_refresher_;
  }
  if (!refresher) co_return base::Fail(McpError::auth_expired(std::move(challenge)));
  auto fresh = co_await refresher->refresh_auth_headers();
  if (!fresh) {
    BRELM_WARN(kTarget, "MCP 401 -- auth refresh failed", {{"error", fresh.error().message}});
    co_return base::Fail(McpError::auth_expired(std::move(challenge)));
  }
  {
    std::lock_guard lock(mu_);
    // Starts from the base headers, not the current ones, so nothing from an earlier refresh
    // lingers: base x-team plus a fresh authorization gives just those two.
    HeaderMap merged = base_headers_;
    for (auto& [name, value] : *fresh) merged.insert_or_assign(name, value);
    headers_ = std::move(merged);
  }
  BRELM_INFO(kTarget, "MCP 401 -- auth refreshed, retrying");
  co_return McpStatus();
}

namespace {

// The body of a reply as the event reader takes it, keeping the client's
// own failure (a time-out among them) for the transport's error.
class ReplyBody final : public http::ByteSource {
 public:
  explicit ReplyBody(http::Response& response) : response_(response) {}
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    auto chunk = co_await response_.next_chunk();
    if (!chunk) {
      failure = chunk.error();
      co_return base::Fail(chunk.error().message);
    }
    co_return std::move(*chunk);
  }
  std::optional<http::HttpError> failure;

 private:
  // Borrowed: the response must outlive the reader that owns this object. send_request keeps it in
  // its frame while it awaits the stream.
  http::Response& response_;
};

}  // namespace

asio::awaitable<McpResult<JsonRpcResponse>> StreamableHttpTransport::read_sse_response(
    http::Response& response, std::uint64_t id) {
  // Each event's data (its "data:" lines joined by line feeds) is one
  // JSON-RPC message. Data that is no JSON text but whose lines each are
  // comes from a server that sends its messages on data lines without the
  // blank line between events: each line is then a message. What is no
  // message is passed over.
  auto owned = std::make_unique<ReplyBody>(response);
  // Taken before ownership moves into the reader; the object itself stays where it is, so the
  // reference holds as long as the reader lives.
  ReplyBody& body = *owned;
  http::SseReader reader(std::move(owned), std::nullopt);
  for (;;) {
    auto next = co_await reader.next_event();
    if (!next) {
      // Looked at first, because the reader hands on only a text, while the kept failure still
      // tells a time-out from a broken connection.
      if (body.failure) co_return base::Fail(client_failure(*body.failure, timeout_, std::nullopt));
      const http::SseError& failed = next.error();
      if (failed.kind == http::SseError::Kind::kLineTooLong) {
        co_return base::Fail(McpError::transport(
            fmt::format("SSE line exceeded {} bytes without a newline", http::kSseLimit)));
      }
      co_return base::Fail(McpError::transport(failed.message));
    }
    if (!*next) {
      co_return base::Fail(
          McpError::transport(fmt::format("SSE stream ended without a response for id {}", id)));
    }
    std::vector<json::Value> values;
    const std::string_view data = base::trim_white_space((*next)->data);
    // The whole text is tried first, since one JSON value may itself be spread over several lines.
    if (auto whole = json::Value::parse(data)) {
      values.push_back(std::move(*whole));
    } else {
      for (std::size_t at = 0; at < data.size();) {
        // The last line has no line feed, so min() turns npos into the size. For two 7-character
        // objects joined by one, the ranges are 0 to 7 and 8 to 15, then `at` is 16 and the loop
        // ends.
        const std::size_t end = std::min(data.find('\n', at), data.size());
        if (auto line = json::Value::parse(base::trim_white_space(data.substr(at, end - at)))) {
          values.push_back(std::move(*line));
        }
        at = end + 1;
      }
    }
    for (json::Value& value : values) {
      // The first match ends the reading; values after it in the same event are not looked at.
      if (std::optional<JsonRpcResponse> reply = take_event_message(value, id)) {
        co_return std::move(*reply);
      }
    }
  }
}

// Sorts one message from the stream and returns it only when it is the response to `id`. Requests
// from the server are answered, a change of the tool list is noted, and the rest yields nullopt,
// so the caller reads on.
std::optional<JsonRpcResponse> StreamableHttpTransport::take_event_message(const json::Value& value,
                                                                           std::uint64_t id) {
  auto message = parse_jsonrpc_message(value);
  if (!message) {
    if (auto answer = answer_server_request(value)) {
      // Posted as a separate task, so a slow answer does not delay reading the reply. The task
      // gets its own shared_ptr and may outlast this call.
      async::spawn(executor_, post_answer(shared_from_this(), std::move(*answer)));
    }
    return std::nullopt;
  }
  if (auto* note = std::get_if<JsonRpcNotification>(&*message)) {
    if (note->method == "notifications/tools/list_changed") {
      BRELM_INFO(kTarget, "mcp http: tools/list_changed notification -- flagging re-discovery");
      rediscovery_needed_.store(true);
    }
    return std::nullopt;
  }
  auto& reply = std::get<JsonRpcResponse>(*message);
  // A different id is passed over here, whereas a direct body with one is an error: the stream may
  // still bring the right response.
  if (reply.id != id) return std::nullopt;
  return std::move(reply);
}

asio::awaitable<void> StreamableHttpTransport::post_answer(
    std::shared_ptr<StreamableHttpTransport> self, std::string answer) {
  http::Request request;
  request.method = "POST";
  request.url = self->url_;
  request.headers = self->post_headers();
  request.sensitive_headers = self->credential_names();
  request.body = std::move(answer);
  // timeout_ also bounds the whole exchange, because nobody waits for this task or could cancel
  // it.
  request.timeouts = self->waits(self->timeout_);
  auto sent = co_await self->client_->send(std::move(request));
  if (!sent) {
    BRELM_DEBUG(kTarget, "mcp http: answer to a server request failed (ignored)",
                {{"error", sent.error().message}});
  }
}

asio::awaitable<McpStatus> StreamableHttpTransport::connect() {
  // Taken at the call, not at the first await: an asio coroutine starts only when awaited, and the
  // caller may have dropped its pointer by then. The other public operations do the same.
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), connect_impl());
}

asio::awaitable<McpStatus> StreamableHttpTransport::connect_impl() {
  {
    std::lock_guard lock(mu_);
    // Only a finished handshake is skipped. In any other state, such as after a failed attempt,
    // the handshake is run again.
    if (status_ == ConnectionStatus::kConnected) co_return McpStatus();
  }
  {
    std::lock_guard lock(mu_);
    status_ = ConnectionStatus::kConnecting;
  }
  auto response = co_await send_request("initialize", initialize_params(), timeout_);
  if (!response) co_return base::Fail(std::move(response).error());
  check_protocol_version(*response, kTarget, "mcp http");

  http::Request note;
  note.method = "POST";
  note.url = url_;
  // Collected after the initialize reply, so the notification already names the session which that
  // reply may have opened.
  note.headers = post_headers();
  note.sensitive_headers = credential_names();
  note.body =
      jsonrpc_notification_write(JsonRpcNotification("notifications/initialized", std::nullopt));
  note.timeouts.headers = to_millis(timeout_);
  auto sent = co_await client_->send(std::move(note));
  // None of the three outcomes below fails the connection, since the server has already answered
  // initialize.
  if (!sent && timed_out(sent.error())) {
    BRELM_DEBUG(kTarget, "mcp http: notifications/initialized timed out (ignored)",
                {{"timeout", log::Display{duration_text(timeout_)}}});
  } else if (!sent) {
    BRELM_DEBUG(kTarget, "mcp http: notifications/initialized send failed (ignored)",
                {{"error", sent.error().message}});
  } else if (sent->status() < 200 || sent->status() > 299) {
    BRELM_DEBUG(kTarget, "mcp http: notifications/initialized returned non-2xx (ignored)",
                {{"status", sent->status()}});
  }
  std::lock_guard lock(mu_);
  status_ = ConnectionStatus::kConnected;
  co_return McpStatus();
}

asio::awaitable<McpResult<std::vector<McpToolDef>>> StreamableHttpTransport::list_tools() {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), list_tools_impl());
}

asio::awaitable<McpResult<std::vector<McpToolDef>>> StreamableHttpTransport::list_tools_impl() {
  auto self = shared_from_this();
  // Named: g++ 12 destroys a lambda converted to a coroutine's
  // std::function parameter twice.
  internal::PageRequest page = [self](std::optional<json::Value> params) {
    // The limit applies to each request, so a listing of several pages may take longer than
    // timeout_ in all.
    return self->send_request("tools/list", std::move(params), self->timeout_);
  };
  co_return co_await internal::list_tool_pages(std::move(page));
}

asio::awaitable<McpResult<McpToolResult>> StreamableHttpTransport::call_tool(std::string name,
    json::Value arguments) {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep),
                        call_tool_impl(std::move(name), std::move(arguments)));
}

asio::awaitable<McpResult<McpToolResult>> StreamableHttpTransport::call_tool_impl(
    std::string name, json::Value arguments) {
  // Names no limit for the whole request, unlike the handshake, the listing and the ping.
  auto response = co_await send_request("tools/call", tool_call_params(name, std::move(arguments)));
  co_return internal::tool_result_of(std::move(response));
}

asio::awaitable<bool> StreamableHttpTransport::check_alive() {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), check_alive_impl());
}

asio::awaitable<bool> StreamableHttpTransport::check_alive_impl() {
  if (status() != ConnectionStatus::kConnected) co_return false;
  auto response = co_await send_request("ping", std::nullopt, limits_.ping);
  if (response) co_return true;
  // A JSON-RPC error is still an answer: a server that does not know "ping" and replies "method
  // not found" counts as alive. The stored status is left as it is either way.
  co_return response.error().kind == McpError::Kind::kJsonRpc;
}

asio::awaitable<McpStatus> StreamableHttpTransport::disconnect() {
  std::shared_ptr<const void> keep = shared_from_this();
  return internal::hold(std::move(keep), disconnect_impl());
}

asio::awaitable<McpStatus> StreamableHttpTransport::disconnect_impl() {
  // Without a session id there is nothing to end on the server, and only the local state is reset.
  if (auto sid = session_id()) {
    http::Request request;
    request.method = "DELETE";
    request.url = url_;
    // Uses the configured headers alone: a DELETE without a body needs no content type.
    request.headers = build_headers();
    request.headers.push_back({std::string(kSessionHeader), *sid});
    request.sensitive_headers = credential_names();
    request.timeouts.headers = limits_.session_delete;
    auto sent = co_await client_->send(std::move(request));
    if (!sent && timed_out(sent.error())) {
      // The URL may carry an API key in its query.
      BRELM_WARN(kTarget,
                 "MCP session DELETE timed out -- giving up (the session may linger server-side "
                 "until it expires)",
                 {{"url", strip_query_and_fragment(url_)},
                  {"timeout", log::Display{duration_text(limits_.session_delete)}}});
    } else if (!sent) {
      BRELM_DEBUG(kTarget, "MCP session DELETE failed (ignored)",
                  {{"error", sent.error().message}});
    } else if ((sent->status() < 200 || sent->status() > 299) && sent->status() != 405) {
      // A 405 is not logged, because that is how an MCP server says that clients cannot end
      // sessions.
      BRELM_DEBUG(kTarget, "MCP session DELETE did not succeed (ignored)",
                  {{"status", sent->status()}});
    }
  }
  // Reached whatever became of the DELETE, so disconnecting succeeds even when the server is gone,
  // and the next connect() starts without the old session id.
  std::lock_guard lock(mu_);
  session_id_.reset();
  status_ = ConnectionStatus::kDisconnected;
  co_return McpStatus();
}

ConnectionStatus StreamableHttpTransport::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Reports the stored status without asking the server; check_alive() is the one that sends a ping.
bool StreamableHttpTransport::is_alive() const { return status() == ConnectionStatus::kConnected; }

bool StreamableHttpTransport::take_rediscovery_needed() {
  // Reads and clears in one atomic step: a single caller sees each raised flag, and a notification
  // arriving just afterwards raises it again.
  return rediscovery_needed_.exchange(false);
}

}  // namespace brelm::mcp_client
