/*
 * Sends one batch to the intake and turns whatever comes back into a PostOutcome.
 * HttpIntakeClient::post checks the URL and the token before it builds the request, so a bad one
 * ends the post with nothing sent. The reply's status and, if it was read whole, its text then go
 * to classify_reply, which does no I/O and can be tested with plain values. JSON bodies are read
 * through the Describe records, and a body that does not fit its record leads to a fallback
 * instead of an error.
 */
#include "telemetry/intake.h"

#include <optional>

#include "base/utf8.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/url.h"
#include "json/writer.h"
#include "serde/serde.h"

namespace brelm::telemetry {

namespace {

// The reply bodies the intake sends. Members the records do not list are
// passed over; a record may also come as an array of its members' values.
struct AcceptedData {
  // Required: a `data` record without this count does not parse, and the whole batch is then
  // counted as accepted.
  std::uint64_t accepted = 0;
  std::vector<json::Value> rejected;  // only their number counts
};
struct AcceptedBody {
  std::optional<AcceptedData> data;
};
struct ErrorBody {
  std::string message;
};

}  // namespace
}  // namespace brelm::telemetry

// The Describe specializations must stand before the first from_json_text call that uses them,
// hence the anonymous namespace is closed here and reopened below.
template <>
struct brelm::serde::Describe<brelm::telemetry::AcceptedData> {
  using T = brelm::telemetry::AcceptedData;
  static constexpr RecordOpts record{.name = "AcceptedData"};
  // The order matters for the array form: [4,[1]] gives accepted 4 and one rejected item.
  static constexpr auto fields =
      Fields{field("accepted", &T::accepted), field("rejected", &T::rejected).defaulted()};
};
template <>
struct brelm::serde::Describe<brelm::telemetry::AcceptedBody> {
  using T = brelm::telemetry::AcceptedBody;
  static constexpr RecordOpts record{.name = "AcceptedBody"};
  static constexpr auto fields = Fields{field("data", &T::data)};
};
template <>
struct brelm::serde::Describe<brelm::telemetry::ErrorBody> {
  using T = brelm::telemetry::ErrorBody;
  static constexpr RecordOpts record{.name = "ErrorBody"};
  static constexpr auto fields = Fields{field("message", &T::message)};
};

namespace brelm::telemetry {

namespace {

// The intake's explanation, else "<status> <standard phrase>".
std::string error_message(int status, std::optional<std::string_view> body) {
  if (body) {
    auto parsed = serde::from_json_text<ErrorBody>(*body);
    if (parsed) return std::move(parsed->message);
  }
  return std::to_string(status) + " " + std::string(http::canonical_reason(status));
}

}  // namespace

bool valid_bearer_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7e).
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string intake_request_body(const Batch& batch) {
  // 16 covers the 12 bytes of {"items":[]}, and each item adds one for its comma. Items of 13 and
  // 1 bytes reserve 32 for a body of 27.
  std::size_t size = 16;
  for (const std::string& item : batch) size += item.size() + 1;
  std::string out;
  out.reserve(size);
  json::Writer w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  // Items are JSON text already; written as strings they would arrive quoted.
  for (const std::string& item : batch) w.write_raw(item);
  w.end_array();
  w.end_object();
  return out;
}

PostOutcome classify_reply(int status, std::optional<std::string_view> body,
                           std::size_t batch_size) {
  if (status >= 200 && status <= 299) {
    if (body) {
      auto parsed = serde::from_json_text<AcceptedBody>(*body);
      // A null or absent `data` parses too, but carries no counts and falls through to the batch
      // size.
      if (parsed && parsed->data) {
        return Accepted{parsed->data->accepted, parsed->data->rejected.size()};
      }
    }
    return Accepted{batch_size, 0};
  }
  switch (status) {
    case 400:
    case 413:
    case 415:
    case 422:
      return Rejected{static_cast<std::uint16_t>(status), error_message(status, body)};
    case 401:
      return Unauthorized{};
    case 403:
      return Forbidden{error_message(status, body)};
    default:
      return Failed{"status " + std::to_string(status) + ": " + error_message(status, body)};
  }
}

HttpIntakeClient::HttpIntakeClient(std::string endpoint, std::shared_ptr<http::Client> client,
                                   std::size_t max_reply_bytes)
    : endpoint_(std::move(endpoint)), client_(std::move(client)), max_reply_bytes_(max_reply_bytes) {}

boost::asio::awaitable<PostOutcome> HttpIntakeClient::post(IntakeStream stream,
                                                           const std::string& token,
                                                           const Batch& batch) {
  std::string url = endpoint_ + std::string(stream_path(stream));
  auto parsed_url = http::parse_url(url);
  if (!parsed_url) co_return Failed{std::move(parsed_url).error()};
  // The message is fixed text, so that the refused token does not get into the outcome.
  if (!valid_bearer_token(token)) {
    co_return Failed{"the access token is not a valid header value"};
  }
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = intake_request_body(batch);
  request.max_body_bytes = max_reply_bytes_;
  request.on_cap = http::SizeCapMode::kTruncate;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return Failed{std::move(response).error().message};
  const int status = response->status();
  // Unauthorized carries no message, so the body is not waited for.
  if (status == 401) co_return Unauthorized{};
  auto body = co_await response->read_all();
  std::optional<std::string> text;
  // A failed read or a cut body leaves `text` unset; the status alone still decides the kind of
  // outcome.
  if (body && !response->truncated()) text = base::utf8_lossy(*body);
  std::optional<std::string_view> view;
  // `view` points into `text`, which must live until classify_reply has returned.
  if (text) view = *text;
  co_return classify_reply(status, view, batch.size());
}

}  // namespace brelm::telemetry
