// The server's side of the assembly: the authentication state the server
// modes check every API request against, and the server's shared state
// filled from what the assembly built.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/app.h"
#include "base/error.h"
#include "server/state.h"

namespace brelm::server {
class AuthState;
class FileStore;
class JobStore;
}  // namespace brelm::server

namespace brelm::app {

// --no-auth: no credentials. Otherwise the launch token (--launch-token as
// given, else a fresh one) with the origins of --allow-origin and
// server.allowed_origins; in cookie mode also a signing secret made for
// this process alone (kept in memory: the next start refuses its cookies).
base::Expected<std::shared_ptr<const server::AuthState>> build_auth_state(
    const config::Config& config, const ServeArgs& serve);

// The state the server's handlers share, from the assembled services and
// the server's own stores; the serve run installs the rest.
// Its goal round driver runs its tasks on `executor`.
server::AppState server_state_of(const AppServices& services,
                                 std::shared_ptr<server::FileStore> file_store,
                                 std::shared_ptr<server::JobStore> job_store,
                                 async::BlockingPool& pool,
                                 const boost::asio::any_io_executor& executor);

}  // namespace brelm::app
