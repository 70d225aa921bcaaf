// A WebSocket client of a running server's /api/mux (Beast, blocking):
// connects with the server's session cookie, sends text frames and reads
// the server's text frames one at a time. Every read is bounded (a minute)
// only against a hang; a test never relies on it.
//
//   MuxClient c(s.base(), s.cookie());
//   ASSERT_TRUE(c.ok()) << c.error();
//   c.send(R"({"endpoint":"session/follow","args":{"address":"x"},"stream_id":1})");
//   std::optional<std::string> frame = c.recv();  // nullopt once closed
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace brelm::testing {

class MuxClient {
 public:
  // `base` is "http://HOST:PORT"; `cookie` the "name=value" pair (may be empty).
  MuxClient(const std::string& base, const std::string& cookie);
  ~MuxClient();
  MuxClient(const MuxClient&) = delete;
  MuxClient& operator=(const MuxClient&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void send(const std::string& text);
  // The next text frame; application pings ({"type":"ping"}) are skipped
  // unless `keep_pings`. Nullopt when the connection ended or a read failed.
  std::optional<std::string> recv(bool keep_pings = false);
  // The close code the server sent (0 when none).
  int close_code() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace brelm::testing
