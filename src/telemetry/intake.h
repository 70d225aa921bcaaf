// The uploader's one connection to the telemetry intake: one batch of
// items as one POST, the reply reduced to the outcome the upload loop acts
// on.
//
//   POST <endpoint>/internal/v1/events      (or .../telemetry)
//   Authorization: Bearer <token>
//   Content-Type: application/json
//   {"items":[<item>,<item>,...]}
//
// Replies: any 2xx is Accepted, with the intake's counts from
// {"data":{"accepted":N,"rejected":[...]}} or, when the body gives none,
// the whole batch counted as accepted; 401 Unauthorized; 403 Forbidden;
// 400, 413, 415 and 422 reject the batch for good; everything else
// (429, 5xx, redirects, transport failures) Failed, to be tried again by a
// later run. Error messages come from {"message":"..."} or, without one,
// the status and its standard phrase.
//
// The token never reaches an outcome's message: a token that is not
// visible ASCII fails the post before anything is sent. Nothing is logged
// here; the loop logs the outcomes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telemetry/spool.h"

namespace brelm::http {
class Client;  // http/client.h
}

namespace brelm::telemetry {

// One batch item: a JSON value in compact text form.
using Batch = std::vector<std::string>;

struct Accepted {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
struct Forbidden {
  std::string message;
  friend bool operator==(const Forbidden&, const Forbidden&) = default;
};
struct Rejected {
  std::uint16_t status = 0;
  std::string message;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using PostOutcome = std::variant<Accepted, Unauthorized, Forbidden, Rejected, Failed>;

// The transport of the uploader. `post` never fails in another way: every
// problem is an outcome. The caller keeps the token and the batch alive
// until the post has completed.
class IntakeClient {
 public:
  virtual ~IntakeClient() = default;
  virtual boost::asio::awaitable<PostOutcome> post(IntakeStream stream, const std::string& token,
                                                   const Batch& batch) = 0;
};

// Reply bodies are read up to this many bytes; a longer one counts as
// unreadable (an error reply then gets the standard phrase as message).
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

class HttpIntakeClient final : public IntakeClient {
 public:
  // `endpoint`: scheme, host, optional port and path prefix, without a
  // trailing slash (the wiring removes them; one left in place gives a
  // double slash before the stream's path). The client carries the time
  // limits and the TLS trust.
  HttpIntakeClient(std::string endpoint, std::shared_ptr<http::Client> client,
                   std::size_t max_reply_bytes = kMaxReplyBytes);

  boost::asio::awaitable<PostOutcome> post(IntakeStream stream, const std::string& token,
                                           const Batch& batch) override;

 private:
  std::string endpoint_;
  std::shared_ptr<http::Client> client_;
  std::size_t max_reply_bytes_;
};

// The request body of a batch: {"items":[...]}.
std::string intake_request_body(const Batch& batch);

// Reduces a reply to its outcome; `body` is none when it could not be read
// whole. Pure.
PostOutcome classify_reply(int status, std::optional<std::string_view> body,
                           std::size_t batch_size);

// True for a token usable in the Authorization header: 1 or more bytes of
// visible ASCII (0x21-0x7E).
bool valid_bearer_token(std::string_view token);

}  // namespace brelm::telemetry
