// Frames of the code-mode protocol: how one message travels over the code
// host's stdin and stdout.
//
//   offset 0  4 bytes  N, the body's length, unsigned, big-endian
//   offset 4  N bytes  the body: one JSON object in UTF-8
//
// No padding, no checksum, nothing between frames. N is at most
// kMaxFrameBytes (8 MiB, message.h) in both directions; the cap is a
// constant of the protocol, announced in `hello` but never negotiated.
//
// The core writes with `write_core_message` and reads with `read_frame`.
// Both are free of shared state; one task reads a given stream and one task
// writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.h"
#include "code_protocol/message.h"

namespace brelm::code_protocol {

// Why a message could not be made into a frame. Nothing was sent.
struct FrameError {
  enum class Kind : uint8_t {
    kTooLarge,     // `length`: the body's length
    kInvalidBody,  // `detail`: why the body could not be encoded
  };
  Kind kind = Kind::kInvalidBody;
  uint64_t length = 0;
  std::string detail;

  static FrameError too_large(uint64_t length);
  static FrameError invalid_body(std::string detail);

  // "frame of {length} bytes exceeds the 8388608-byte cap" or
  // "invalid frame body: {detail}".
  std::string text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The whole frame of `m` (prefix and body), ready to be queued for the
// host's stdin. The body is compact JSON with the keys in declared order
// ("type" first). A body longer than the cap is kTooLarge; a body that would
// not be valid UTF-8 (a string member holding other bytes) is kInvalidBody.
// No I/O.
base::Result<std::string, FrameError> write_core_message(const CoreMessage& m);

// Decodes one frame body. Failures read "invalid frame body: {why}". A
// fault in the JSON text itself (malformed JSON, more than 127 levels of
// nesting, trailing characters, a missing, repeated or unknown "type", a
// body that is neither an object nor an array) ends with " at line L column
// C", the place in the body; a fault found while building the message from
// the object already read (a missing, repeated or mistyped field, an
// unknown "status") has no place. A body that is an array is read by
// position: the tag, then the fields in declared order.
base::Result<HostMessage, std::string> decode_host_message(std::string_view body);

// Reads exactly one frame from the host's stdout. Returns the message;
// nullopt when the stream ended exactly at a frame boundary; or the failure
// as text: "read error: {io}", "truncated frame header: {io}", "frame of N
// bytes exceeds the 8388608-byte cap" (checked before anything of the body
// is read or allocated), "truncated frame body: {io}", or a decoding
// failure as above. A stream that ends early gives the I/O text "early
// eof". After a failure the stream stands wherever the failed read stopped;
// a caller that abandons the read half-way (cancellation) must not read
// from that stream again. Cancellation ends the call with the
// operation_aborted system_error.
boost::asio::awaitable<base::Result<std::optional<HostMessage>, std::string>> read_frame(
    boost::asio::posix::stream_descriptor& stream);

}  // namespace brelm::code_protocol
