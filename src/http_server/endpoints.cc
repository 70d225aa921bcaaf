/*
 * Answers the health check, the shutdown request and the RPC endpoint. shutdown_handler and
 * rpc_endpoint judge the request head first, read the body only once the head passes, and give
 * each failure its own early reply in plain text. A request that passes either sends the stop
 * signal through the state's shutdown_tx or hands its envelope to the dispatch callback, whose
 * result becomes the JSON reply. Nothing is kept between requests here; the launch token, the
 * allowed origins and the channel come from the AppState passed in.
 */
#include "http_server/endpoints.h"

#include "base/hash.h"
#include "http_server/request_auth.h"
#include "json/repeated_key.h"
#include "json/value.h"
#include "protocol/records.h"
#include "server/auth.h"
#include "server/state.h"

namespace brelm::http_server {

namespace {

// application/json (with parameters) or any application/...+json type.
bool is_json_content_type(const RequestHead& head) {
  auto it = head.find(http::field::content_type);
  if (it == head.end()) return false;
  // Works on a copy so it can be cut and lowercased: "Application/JSON ; charset=utf-8" loses its
  // parameters, then the trailing space, and compares as "application/json".
  std::string type(it->value().data(), it->value().size());
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (char& c : type) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (type == "application/json") return true;
  // The size test demands a name before the suffix: "application/+json" is exactly 17 characters
  // and fails, "application/x+json" has 18 and passes.
  return type.starts_with("application/") && type.ends_with("+json") &&
         type.size() > std::string_view("application/+json").size();
}

}  // namespace

Response health_response() {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"status":"ok"})";
  return res;
}

boost::asio::awaitable<Response> shutdown_handler(const server::AppState& state, const Request& req) {
  const server::AuthState& auth = *state.auth;
  // From the head alone, before the body is read. --no-auth keeps these.
  if (!is_loopback_host(req.head) || !origin_is_allowed(req.head, auth.allowed_origins())) {
    co_return text_response(http::status::forbidden, "forbidden");
  }
  if (!is_json_content_type(req.head)) {
    co_return text_response(http::status::bad_request, "invalid shutdown body");
  }
  auto body = co_await req.read_body();
  if (!body) co_return text_response(http::status::bad_request, "invalid shutdown body");
  auto value = json::Value::parse(*body);
  if (!value) co_return text_response(http::status::bad_request, "invalid shutdown body");
  // A missing or non-string token is not a body error. It leaves `token` empty, so the comparison
  // below decides, or nothing does when auth is disabled.
  std::string token;
  if (const json::Value* t = value->find("token"); t != nullptr && t->is_string()) {
    token = t->as_string();
  }
  // The constant-time comparison keeps the reply's timing from telling how much of a guessed token
  // was right.
  if (!auth.is_disabled() && !base::constant_time_equal(token, auth.launch_token())) {
    co_return text_response(http::status::forbidden, "invalid shutdown token");
  }
  // Asked only after the token check, so a caller with a wrong token gets 403 whether or not a
  // channel exists.
  if (!state.shutdown_tx) {
    co_return text_response(http::status::internal_server_error, "no shutdown channel");
  }
  (void)state.shutdown_tx->send(true);  // nobody listening: nothing to wake
  co_return text_response(http::status::ok, "shutting down");
}

// The body is read although nothing uses it, so that one over the limit gets 413 and not 501.
boost::asio::awaitable<Response> rpc_stand_in(const server::AppState&, const Request& req) {
  auto body = co_await req.read_body();
  if (!body) {
    co_return body.error() == BodyError::kTooLarge
        ? text_response(http::status::payload_too_large, "length limit exceeded")
        : text_response(http::status::bad_request, "failed to read request body");
  }
  co_return text_response(http::status::not_implemented, "rpc endpoint not available yet\n");
}

// The parameters are references and a coroutine's frame does not extend their lives, so `state`,
// `req` and `dispatch` must outlive the whole await.
boost::asio::awaitable<Response> rpc_endpoint(const server::AppState& state, const Request& req,
                                              const RpcDispatch& dispatch) {
  if (!is_json_content_type(req.head)) {
    co_return text_response(http::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  }
  auto body = co_await req.read_body();
  if (!body) {
    co_return body.error() == BodyError::kTooLarge
        ? text_response(http::status::payload_too_large,
                        "Failed to buffer the request body: length limit exceeded")
        : text_response(http::status::bad_request,
                        "Failed to buffer the request body: error reading a body from connection");
  }
  auto envelope = protocol::parse_record_text<protocol::RpcRequest>(*body);
  if (!envelope) {
    // Text that is not JSON is told apart from JSON of the wrong shape.
    auto syntax = json::Value::parse(*body);
    // The second parse runs only on failure, to choose the status: `{` is not JSON and gives 400,
    // while `7` is JSON but no envelope and gives 422.
    if (!syntax) {
      co_return text_response(http::status::bad_request,
                              "Failed to parse the request body as JSON: " + syntax.error().to_string());
    }
    co_return text_response(http::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " +
                                envelope.error().display());
  }
  // The envelope's reader refuses a repeated member of its own; one inside
  // `args` (at any depth) is refused alike rather than read last-wins.
  if (auto repeated = json::first_repeated_key(*body)) {
    // An `args` of {"a":1,"a":2} ends here, with the place of the repeat in the message.
    co_return text_response(http::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " +
                                repeated->place.to_string());
  }
  // The envelope's members are moved out, so it must not be read after this call.
  protocol::RemoteResult result = co_await dispatch(std::move(envelope->endpoint),
                                                    std::move(envelope->request_id),
                                                    std::move(envelope->args), state);
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = protocol::write_remote_result(result);
  // Derives the Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  co_return res;
}

}  // namespace brelm::http_server
