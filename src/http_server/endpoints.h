// The endpoints of the route table, each an asynchronous function of the
// server's state and the request:
//   GET  /health                           {"status":"ok"}, always
//   POST /shutdown                         the launch token in a JSON body
//                                          starts the shutdown
//   GET  /api/files?path=ABS               one local file, at most 20 MiB
//   POST /api/session/upload-file-binary   ?session_id=S[&name=N], raw bytes,
//                                          for a session that exists (404
//                                          "session/not-found" otherwise)
//   POST /api/rpc, GET /api/mux            stand-ins until their handlers
//                                          are installed (see router.h); an
//                                          RPC body with a key repeated in
//                                          any object is refused (422)
// File work runs on the blocking pool.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "base/opened_file.h"
#include "http_server/http.h"
#include "http_server/router.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}
namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::http_server {

inline constexpr uint64_t kMaxFileBytes = 20'971'520;

Response health_response();
boost::asio::awaitable<Response> shutdown_handler(const server::AppState& state, const Request& req);

// Files the API never serves, whatever the path names and whatever name
// reaches them (a link, a hard link): the agent's and the user's secrets
// and data (the tools' deny-read list, --deny-read included), except the
// upload objects prompts name, and anything on a proc file system. Judged
// on the file opened. Building it reads the disk.
struct FileDenyList {
  base::PlaceSet roots;                       // resolved, with their identities
  std::vector<std::filesystem::path> exempt;  // resolved, under a root
};
FileDenyList file_deny_list(const config::Config& config);

boost::asio::awaitable<Response> get_file_handler(const server::AppState& state, const Request& req,
                                                  async::BlockingPool& pool);
boost::asio::awaitable<Response> upload_file_handler(const server::AppState& state,
                                                     const Request& req, async::BlockingPool& pool);

// Stand-in of the RPC endpoint: reads the body under its limit, then 501.
boost::asio::awaitable<Response> rpc_stand_in(const server::AppState& state, const Request& req);

// POST /api/rpc: the envelope {"endpoint","args","request_id"} (or the
// array [endpoint, args, request_id], trailing elements optional) handed
// to `dispatch`, whose RemoteResult is the 200 reply. Refused before the
// dispatcher, with a plain-text body: 415 without a JSON content type (no
// body read), 413 over the route's limit, 400 for an unreadable body or
// text that is not JSON, 422 for JSON of the wrong shape (the reader's
// message names the key).
boost::asio::awaitable<Response> rpc_endpoint(const server::AppState& state, const Request& req,
                                              const RpcDispatch& dispatch);

}  // namespace brelm::http_server
