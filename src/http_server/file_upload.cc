/*
 * Takes an uploaded file for a known session and puts it in the file store. The handler checks the
 * query, reads the body, checks the session id, looks the session up and only then stores the
 * bytes, so no refusal leaves anything behind. The lookup of a log on disk and the store's write
 * run on the blocking pool while the coroutine is suspended. Faults of the query or the body are
 * answered in plain text, later ones as JSON with an error code.
 */
#include "async/runtime.h"
#include "http_server/endpoints.h"
#include "http_server/form_query.h"
#include "json/value.h"
#include "persistence/factory.h"
#include "server/file_store.h"
#include "server/session_uuid.h"
#include "server/state.h"

namespace brelm::http_server {

namespace {

// Compact JSON with every object's members in key order.
Response json_response(http::status status, const json::Value& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump();
  return res;
}

Response json_error(http::status status, std::string code, std::string message) {
  return json_response(status, json::Value(json::Object{
                                   {"ok", false},
                                   {"error", json::Object{{"code", std::move(code)},
                                                          {"message", std::move(message)}}},
                               }));
}

// Whether `session_id` names a session: a live one under any spelling of
// its log's id, or a log on disk.
boost::asio::awaitable<bool> session_known(const server::AppState& state, async::BlockingPool& pool,
                                           const std::string& session_id) {
  // Live sessions are looked up first, which spares them the trip to the pool; without a log
  // factory they are the only ones known.
  if (state.registry && server::live_session_key(*state.registry, session_id)) co_return true;
  if (!state.log_factory) co_return false;
  // The id is converted before the hop and both values are captured by copy, so the pool thread
  // touches neither `state` nor `session_id`.
  auto probe = [factory = state.log_factory, uuid = server::session_uuid(session_id)] {
    return factory->log_mtime(uuid).has_value();
  };
  const bool on_disk = co_await pool.spawn_blocking(std::move(probe));
  co_return on_disk;
}

}  // namespace

boost::asio::awaitable<Response> upload_file_handler(const server::AppState& state,
                                                     const Request& req, async::BlockingPool& pool) {
  // The query is judged before any of the body is read.
  auto query = parse_form_query(req.query(), {"session_id", "name"});
  if (!query) co_return text_response(http::status::bad_request, query.error().message);
  auto sid = query->find("session_id");
  if (sid == query->end()) {
    co_return text_response(http::status::bad_request, "invalid query: missing field `session_id`");
  }
  auto body = co_await req.read_body();
  if (!body) {
    co_return body.error() == BodyError::kTooLarge
        ? text_response(http::status::payload_too_large, "length limit exceeded")
        : text_response(http::status::bad_request, "failed to read request body");
  }
  const std::string session_id = sid->second;
  // Has to precede the lookup and the store, which both take this id. It comes after the read, so
  // an oversized body with a bad id gets 413, not 400.
  if (!server::is_safe_session_id(session_id)) {
    co_return json_error(http::status::bad_request, "bad_request",
                         "invalid session_id: must be a single path-safe segment");
  }
  // A file for no session would be stored for good, and reach a session
  // created later under that id.
  if (!co_await session_known(state, pool, session_id)) {
    co_return json_error(http::status::not_found, "session/not-found", "session not found");
  }
  // Stays empty only when the query has no `name`; `name=` passes an empty string, and the store
  // treats the two differently.
  std::optional<std::string> name;
  if (auto n = query->find("name"); n != query->end()) name = n->second;
  std::shared_ptr<server::FileStore> store = state.file_store;
  std::string data = std::move(*body);
  // The job owns all it needs, its share of the store included. It is `mutable` so that it can
  // move the name and the bytes on without copying them, which means it can run only once.
  auto job = [store, session_id, name = std::move(name), data = std::move(data)]() mutable {
    return store->upload(session_id, std::move(name), std::move(data));
  };
  auto stored = co_await pool.spawn_blocking(std::move(job));
  if (!stored) {
    co_return json_error(http::status::internal_server_error, "gateway/internal",
                         "failed to store upload: " + stored.error().message);
  }
  // The values come from the store's record, not the query, so the client learns the name that was
  // chosen when it sent none.
  co_return json_response(http::status::ok,
                          json::Value(json::Object{
                              {"ok", true},
                              {"value", json::Object{{"bytes", stored->bytes},
                                                     {"name", stored->name},
                                                     {"receipt_id", stored->receipt_id}}},
                          }));
}

}  // namespace brelm::http_server
