// A real server on 127.0.0.1 (port 0) over a real runtime, and the clients
// that talk to it: libcurl for ordinary requests, a raw socket for what curl
// will not send (a head without its body, an oversized head).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "async/watch.h"
#include "base/test_files.h"
#include "config/config.h"
#include "http_server/router.h"
#include "http_server/server.h"
#include "server/auth.h"
#include "tests/support/http_call.h"

namespace brelm::http_server::test {

inline constexpr std::string_view kToken = "launch-token-for-tests";
inline const std::string kBearer = "Bearer " + std::string(kToken);

struct ServerOptions {
  server::AuthMode mode = server::AuthMode::kCookie;
  std::vector<std::string> allowed_origins{};
  std::vector<std::string> cors_origins{};  // CORS on when not empty
  std::optional<std::filesystem::path> dist_dir{};
  std::vector<std::string> deny_read{};
  bool shutdown_channel = true;
  std::string host = "127.0.0.1";
  Handlers handlers{};
  ConnectionLimits limits{};
};

using testing::Header;
using testing::HttpReply;

// One client connection over a plain socket (blocking, with a long
// receive timeout that only a hang trips).
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // The next response: its head and its Content-Length body.
  std::string read_response();
  // Everything until the server closes the connection; nothing when it
  // never does.
  std::optional<std::string> read_to_close();

 private:
  int fd_ = -1;
  std::string pending_;
};

class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions options = {});
  ~ServerFixture();

  // "http://127.0.0.1:PORT"
  std::string base() const;
  uint16_t port() const { return port_; }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& user_home() const { return user_home_; }
  const base::test::TempDir& tmp() const { return tmp_; }
  const server::AppState& state() const { return server_->state(); }
  // A session with a log on disk (what uploads are for).
  void add_session(const std::string& id);

  // One request through libcurl (no proxy, no redirects followed). A header
  // "Host: X" replaces curl's own.
  HttpReply request(std::string method, const std::string& target, std::vector<Header> headers = {},
                    std::optional<std::string> body = std::nullopt) const;
  // Bytes sent over a fresh socket; everything the server answers until it
  // closes the connection (or `first_response_only`: the first response
  // head and its Content-Length body).
  std::string raw(const std::string& bytes, bool first_response_only = true) const;

  // Whether POST /shutdown reached the channel.
  bool shutdown_signalled() const;
  // Starts the drain and waits for serve() to return.
  void stop();

  async::Runtime& runtime() { return runtime_; }

 private:
  base::test::TempDir tmp_;
  std::filesystem::path home_;
  std::filesystem::path user_home_;
  async::Runtime runtime_;
  std::shared_ptr<Server> server_;
  std::optional<async::WatchReceiver<bool>> shutdown_rx_;
  std::optional<async::JoinHandle<base::Result<void, ServerError>>> serving_;
  uint16_t port_ = 0;
};

// AppState over real stores in `home` (uploads under home/uploads).
server::AppState make_state(const std::filesystem::path& home, const ServerOptions& options,
                            async::BlockingPool& pool);

}  // namespace brelm::http_server::test
