/*
 * Runs a real server inside the test process and talks to it through blocking clients. The
 * fixture's constructor builds the state, binds, reads back the port and spawns serve() on its own
 * runtime; stop(), which the destructor also calls, starts the drain and waits for serve() to
 * return. Tests then send whole requests through http_call or exact bytes through RawConnection,
 * which keeps what it received beyond one response for the next read. A store, session log or bind
 * that fails is thrown as std::runtime_error.
 */
#include "http_server/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "server/file_store.h"
#include "server/state.h"
#include "server/static_assets.h"
#include "persistence/factory.h"
#include "server/session_uuid.h"

namespace brelm::http_server::test {

namespace fs = std::filesystem;

server::AppState make_state(const fs::path& home, const ServerOptions& options,
                            async::BlockingPool& pool) {
  server::AppStateParts parts;
  parts.config.paths = config::PathsConfig::under(home);
  parts.config.security.extra_deny_read = options.deny_read;
  parts.settings_path = parts.config.paths.settings_file;
  switch (options.mode) {
    case server::AuthMode::kDisabled:
      parts.auth = std::make_shared<server::AuthState>(server::AuthState::disabled(options.allowed_origins));
      break;
    // Here and in kToken mode the launch token is the fixed kToken; this mode also needs a secret,
    // generated on each call.
    case server::AuthMode::kCookie: {
      parts.auth = std::make_shared<server::AuthState>(server::AuthState::cookie(
          std::string(kToken), server::generate_cookie_secret(), options.allowed_origins));
      break;
    }
    case server::AuthMode::kToken:
      parts.auth = std::make_shared<server::AuthState>(
          server::AuthState::token_only(std::string(kToken), options.allowed_origins));
      break;
  }
  server::LocalFileStoreOptions store_options;
  store_options.root = home / "uploads";
  auto store = server::LocalFileStore::open(std::move(store_options));
  if (!store) throw std::runtime_error(store.error().message);
  parts.file_store = *store;
  parts.log_factory = std::make_shared<persistence::AsyncLocalFsFactory>(
      pool, persistence::LocalFactoryOptions::from_config(home / "sessions", {}));
  // The assets are set on the finished state because they are not passed in `parts`; without
  // dist_dir the state keeps what with_all() gave it.
  server::AppState state = server::AppState::with_all(std::move(parts), pool);
  if (options.dist_dir) state.static_assets = std::make_shared<server::DistDirAssets>(*options.dist_dir);
  return state;
}

// Blocks until the log is created, handed back and flushed. The log is released before the flush,
// so the fixture holds no handle on it once the test starts using the session.
void ServerFixture::add_session(const std::string& id) {
  auto& factory = *state().log_factory;
  auto created = runtime_.block_on(factory.create_log(server::session_uuid(id), std::nullopt));
  // Two failures: the call returned an error, or it succeeded but gave no log.
  if (!created || !*created) throw std::runtime_error("cannot create the log of " + id);
  runtime_.block_on(factory.release_log(std::move(*created)));
  runtime_.block_on(factory.flush_all());
}

// Member order matters: tmp_ is declared first because both home paths are built from it, and
// runtime_ before server_ so that the blocking pool outlives the server. HOME is changed for the
// whole process and must be set before the state is made; it stays set after the fixture is gone.
ServerFixture::ServerFixture(ServerOptions options)
    : home_(tmp_ / "brelm-home"),
      user_home_(tmp_ / "user"),
      runtime_(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}) {
  fs::create_directories(home_);
  fs::create_directories(user_home_);
  // The user's own secrets (~/.ssh, ...) are looked up under $HOME.
  ::setenv("HOME", user_home_.c_str(), 1);
  server::AppState state = make_state(home_, options, runtime_.blocking());
  if (options.shutdown_channel) {
    // The state gets the sender and the fixture keeps the receiver, which shutdown_signalled()
    // reads. The channel starts at false.
    auto [tx, rx] = async::watch_channel<bool>(false);
    shutdown_rx_.emplace(std::move(rx));
    state = std::move(state).with_shutdown_tx(std::move(tx));
  }
  config::ServerConfig settings;
  settings.host = options.host;
  // Port 0 lets the system pick a free port, so fixtures can run side by side; the real number is
  // known only after bind().
  settings.port = 0;
  settings.cors_enabled = !options.cors_origins.empty();
  settings.cors_allowed_origins = options.cors_origins;
  server_ = Server::create(std::move(state), settings, runtime_.blocking(), std::move(options.handlers),
                           options.limits);
  // bind() already listens, so a test may connect as soon as the constructor returns, even if the
  // spawned serve() has not run yet.
  auto bound = server_->bind(runtime_.executor());
  if (!bound) throw std::runtime_error(bound.error().message());
  port_ = server_->local_endpoint().port();
  serving_.emplace(runtime_.spawn(server_->serve()));
}

ServerFixture::~ServerFixture() { stop(); }

// May be called again: serving_ is emptied on the first call, so the destructor does nothing after
// an explicit stop(). The result of serve() is dropped; only its return is awaited.
void ServerFixture::stop() {
  if (!serving_) return;
  server_->shutdown();
  auto handle = std::move(*serving_);
  serving_.reset();
  runtime_.block_on([](async::JoinHandle<base::Result<void, ServerError>> h) -> boost::asio::awaitable<void> {
    auto done = co_await h.join();
    (void)done;
  }(std::move(handle)));
}

// The address is fixed and does not follow options.host.
std::string ServerFixture::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// False when the fixture was made without a shutdown channel, and also when the value changed to
// something other than true.
bool ServerFixture::shutdown_signalled() const {
  return shutdown_rx_ && shutdown_rx_->has_changed() && shutdown_rx_->get();
}

// `target` is appended to base() unchanged, so it must begin with a slash.
HttpReply ServerFixture::request(std::string method, const std::string& target,
                                 std::vector<Header> headers, std::optional<std::string> body) const {
  return testing::http_call(method, base() + target, headers, body);
}

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the failure for connected() and keeps the destructor from closing a descriptor number
    // that may by then belong to something else.
    fd_ = -1;
    return;
  }
  timeval tv{60, 0};  // only a hang trips this
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
}

std::string RawConnection::read_response() {
  char buf[65536];
  for (;;) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      // Only a match before the end of the head counts, so the same text in a body is ignored.
      // Without the header the length stays 0 and the response ends with its head.
      if (const std::size_t cl = pending_.find("Content-Length: "); cl != std::string::npos && cl < end) {
        length = std::stoul(pending_.substr(cl + 16));
      }
      // For "HTTP/1.1 200 OK", "Content-Length: 5" and the body "hello", end is 34, so the
      // response is 34 + 4 + 5 = 43 bytes; anything after that stays in pending_.
      if (pending_.size() >= end + 4 + length) {
        std::string out = pending_.substr(0, end + 4 + length);
        pending_.erase(0, end + 4 + length);
        return out;
      }
    }
    const ssize_t n = fd_ < 0 ? 0 : ::recv(fd_, buf, sizeof buf, 0);
    // Close, error and timeout all end here with whatever has arrived, possibly nothing or half a
    // response, so callers must check the status line.
    if (n <= 0) return std::exchange(pending_, {});
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RawConnection::read_to_close() {
  char buf[65536];
  for (;;) {
    const ssize_t n = fd_ < 0 ? 0 : ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as a close, since a server that closes with unread input may cause one. A
    // connection that never opened also lands here and gives an empty string, not nullopt.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return std::exchange(pending_, {});
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // timed out: the server never closed
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ServerFixture::raw(const std::string& bytes, bool first_response_only) const {
  RawConnection c(port_);
  if (!c.connected()) return "connect failed";
  c.send(bytes);
  return first_response_only ? c.read_response() : c.read_to_close().value_or("(not closed)");
}

}  // namespace brelm::http_server::test
