#include "code_protocol/frame.h"

#include <array>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "code_protocol/internal/codec.h"

namespace brelm::code_protocol {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPrefixBytes = 4;

// The text of an I/O failure while a frame was being read. A stream that
// ended before the frame did is "early eof".
std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

// Cancellation ends the read as an exception, as every awaited operation
// of the runtime does, rather than as a failure of the host.
void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

FrameError FrameError::too_large(uint64_t length) {
  FrameError e;
  e.kind = Kind::kTooLarge;
  e.length = length;
  return e;
}

FrameError FrameError::invalid_body(std::string detail) {
  FrameError e;
  e.kind = Kind::kInvalidBody;
  e.detail = std::move(detail);
  return e;
}

std::string FrameError::text() const {
  if (kind == Kind::kTooLarge) {
    return fmt::format("frame of {} bytes exceeds the {}-byte cap", length, kMaxFrameBytes);
  }
  return "invalid frame body: " + detail;
}

base::Result<std::string, FrameError> write_core_message(const CoreMessage& m) {
  // The prefix is reserved first and filled in once the body's length is
  // known: one buffer for the whole frame.
  std::string frame(kPrefixBytes, '\0');
  detail::append_core_body(frame, m);
  const std::string_view body = std::string_view(frame).substr(kPrefixBytes);
  if (body.size() > kMaxFrameBytes) return base::Fail(FrameError::too_large(body.size()));
  // JSON text is UTF-8; a string member holding other bytes would reach
  // the host as something else than what was meant.
  if (!base::is_valid_utf8(body)) {
    return base::Fail(FrameError::invalid_body(
        fmt::format("invalid UTF-8 in a string at byte {}", base::valid_utf8_prefix(body))));
  }
  const auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

base::Result<HostMessage, std::string> decode_host_message(std::string_view body) {
  auto m = detail::parse_host_body(body);
  if (!m) return base::Fail(FrameError::invalid_body(m.error().display()).text());
  return std::move(*m);
}

asio::awaitable<base::Result<std::optional<HostMessage>, std::string>> read_frame(
    asio::posix::stream_descriptor& stream) {
  using Out = base::Result<std::optional<HostMessage>, std::string>;
  std::array<unsigned char, kPrefixBytes> prefix{};

  // The first byte alone tells a stream that ended between frames from one
  // that ended inside a frame.
  auto first = co_await stream.async_read_some(asio::buffer(prefix.data(), 1), kTuple);
  const boost::system::error_code first_ec = std::get<0>(first);
  rethrow_if_cancelled(first_ec);
  if (first_ec == asio::error::eof) co_return Out(std::nullopt);
  if (first_ec) co_return base::Fail("read error: " + first_ec.message());

  auto rest = co_await asio::async_read(stream, asio::buffer(prefix.data() + 1, kPrefixBytes - 1),
                                        kTuple);
  const boost::system::error_code rest_ec = std::get<0>(rest);
  rethrow_if_cancelled(rest_ec);
  if (rest_ec) co_return base::Fail("truncated frame header: " + io_text(rest_ec));

  const uint64_t n = (uint64_t{prefix[0]} << 24) | (uint64_t{prefix[1]} << 16) |
                     (uint64_t{prefix[2]} << 8) | uint64_t{prefix[3]};
  // Checked before anything is allocated: a hostile prefix costs nothing.
  if (n > kMaxFrameBytes) co_return base::Fail(FrameError::too_large(n).text());

  // Not zeroed first: the read fills it whole or fails.
  auto body = std::make_unique_for_overwrite<char[]>(n);
  if (n > 0) {
    auto got = co_await asio::async_read(stream, asio::buffer(body.get(), n), kTuple);
    const boost::system::error_code body_ec = std::get<0>(got);
    rethrow_if_cancelled(body_ec);
    if (body_ec) co_return base::Fail("truncated frame body: " + io_text(body_ec));
  }
  auto m = decode_host_message(std::string_view(body.get(), n));
  if (!m) co_return base::Fail(std::move(m).error());
  co_return Out(std::optional<HostMessage>(std::move(*m)));
}

}  // namespace brelm::code_protocol
