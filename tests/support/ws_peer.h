// A scripted server for WebSocket clients in tests (Beast, on 127.0.0.1):
// it answers the token exchange and unary calls over plain HTTP, accepts
// WebSocket upgrades (or refuses them with a status, or leaves them
// unanswered), records every upgrade request and every message the client
// sends, and sends scripted text, binary and Close messages, or drops the
// connection, on the latest connection.
//
//   WsPeer peer;
//   ... client connects to peer.base() ...
//   ASSERT_TRUE(peer.wait_messages(1));
//   EXPECT_EQ(peer.messages()[0].data, R"({"stream_id":1})");
//   peer.send_text(R"({"stream_id":1,"type":"x"})");
//
// Runs one I/O thread of its own; every member may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace brelm::testing {

class WsPeer {
 public:
  struct Options {
    // 0: accept upgrades; else answer them with this status (401, 403).
    int refuse_status = 0;
    // Read the upgrade request and never answer it.
    bool leave_upgrade_unanswered = false;
    // The answer to a plain HTTP request; by default GET /?token=... gets
    // 302 with "Set-Cookie: peer_session=1; Path=/; HttpOnly" and POST
    // /api/rpc gets {"ok":true,"value":null}.
    std::function<Reply(const RecordedRequest&)> http;
  };

  // One message the client sent: a text or binary message, or its Close.
  struct Message {
    int connection = 0;  // 1 for the first connection, and so on
    enum class Kind { kText, kBinary, kClose } kind = Kind::kText;
    std::string data;
  };

  WsPeer();
  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const;
  std::string base() const;  // "http://127.0.0.1:<port>"

  std::vector<RecordedRequest> upgrades() const;       // upgrade requests, in order
  std::vector<RecordedRequest> http_requests() const;  // the other requests
  std::vector<Message> messages() const;
  int connections() const;  // upgrades accepted so far

  // Wait (bounded by a minute, against a hang only) until the condition holds.
  bool wait_messages(std::size_t n) const;
  bool wait_connections(int n) const;

  // On the latest accepted connection; nothing when there is none.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_close();  // a Close with code 1000
  void drop();        // closes the TCP connection without a Close

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brelm::testing
