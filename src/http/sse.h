// Server-sent events: the one reader of every "text/event-stream" body the
// program takes (a streamed model answer, a streamable-HTTP MCP reply).
//
// SseReader cuts a body into events: an optional event name and the data
// text (the event's "data:" values joined by line feeds, as the format
// says; a field may stand after blanks). It knows nothing of JSON or of any
// peer's event names; it only recognises the "[DONE]" data that ends
// OpenAI-style streams.
//
// Memory stays bounded whatever the peer sends: at most kSseLimit bytes of
// an unfinished line and kSseLimit bytes of one event's data are held; a
// chunk that would pass the first limit is refused before it is copied.
// With an idle timeout, a wait for the next chunk longer than that fails the
// read (SseError::Kind::kTimeout).
//
// One reader belongs to one stream task; it is not thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace brelm::http {

inline constexpr std::size_t kSseLimit = 4194304;  // 4 MiB

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event as the reader holds it: views into the reader's own buffers,
// valid until the reader is next called.
struct SseEventView {
  std::optional<std::string_view> event;
  std::string_view data;
};

// Why a stream could not be read further. `message` is the one-line text:
//   kRead          "sse read error: <the body's failure>"
//   kTimeout       "sse read timed out after <idle>"
//   kLineTooLong   "sse line exceeded 4194304 bytes without a newline"
//   kDataTooLarge  "sse event data exceeded 4194304 bytes before a blank-line dispatch"
struct SseError {
  enum class Kind : std::uint8_t { kRead, kTimeout, kLineTooLong, kDataTooLarge };
  Kind kind = Kind::kRead;
  std::string message;
  std::chrono::milliseconds idle{0};  // kTimeout: the idle timeout that passed
};

// A body delivered in chunks: the next chunk, nothing at the end, or the
// text of a read failure. Dropping the source (or cancelling next()) stops
// the transfer behind it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<base::Result<std::optional<std::string>, std::string>>
  next() = 0;
  // The reader needs nothing more of the body although it has not ended
  // (the stream's own end marker came first): what is left may be read
  // and dropped in the background, so that its connection serves the next
  // call. Call next() no more after it.
  virtual void drain() {}
};

// The body of an HTTP response as a ByteSource; drain() lets the rest of
// the body (a few KiB at most, within a second) arrive on the client's
// strand, so that the connection goes back to its pool.
std::unique_ptr<ByteSource> response_body(Response response);

class SseReader {
 public:
  // No idle timeout: waits for the next chunk as long as it takes.
  SseReader(std::unique_ptr<ByteSource> body,
            std::optional<std::chrono::milliseconds> idle_timeout);

  // The next event, nothing at the end of the stream, or the failure. Call
  // no more after the end or a failure.
  boost::asio::awaitable<base::Result<std::optional<SseEvent>, SseError>> next_event();

  // The same stream without a copy or a suspension per event, for readers
  // that go through many small events: poll() takes the next event out of
  // the bytes received so far; when it answers kNeedMore, receive() waits
  // for the next chunk (or the end of the body), then poll() again.
  // After kEnd or kFailed (failure() tells why) call neither again.
  enum class Poll : std::uint8_t { kEvent, kNeedMore, kEnd, kFailed };
  Poll poll(SseEventView& event);
  // Fails with what ends the stream (the poll after it answers kFailed too).
  boost::asio::awaitable<base::Result<void, SseError>> receive();
  const SseError& failure() const { return *failure_; }

 private:
  enum class LineOutcome { kContinue, kDispatch, kEnd, kFail };
  // `ascii`: the line has no byte of 0x80 or more (no UTF-8 check needed).
  LineOutcome process_line(std::string_view line, bool ascii);
  // Copies a data line and an event name held as views into `buffer_`
  // into strings of their own, before the buffer moves.
  void keep_data();
  // Takes the collected data lines as an event (or the end, for "[DONE]").
  LineOutcome dispatch();
  // Takes a whole event of the common plain shape at `start_` as the ready
  // one, or leaves everything as it was and answers false.
  bool quick_event();

  std::unique_ptr<ByteSource> body_;
  std::optional<std::chrono::milliseconds> idle_timeout_;
  std::string buffer_;         // received bytes; consumed from `start_`
  std::size_t start_ = 0;
  bool body_ended_ = false;
  // The event being collected; the strings keep their capacity from one
  // event to the next.
  std::string data_;           // data lines joined with line feeds
  std::string_view data_view_;  // the only data line, in `buffer_`
  bool data_in_view_ = false;   // data_view_ holds the data, not data_
  std::size_t data_lines_ = 0;
  std::size_t data_bytes_ = 0;  // line feeds not counted
  std::string event_name_;
  std::string_view name_view_;  // the event name, in `buffer_`
  bool name_in_view_ = false;   // name_view_ holds the name, not event_name_
  bool has_event_name_ = false;
  // The event handed out by poll(): its own copies, so that collecting the
  // next one never touches them.
  std::string ready_data_;
  std::string_view ready_view_;  // the ready event's data
  std::string ready_name_;
  std::string_view ready_name_view_;  // the ready event's name
  bool ready_has_name_ = false;
  std::string lossy_;  // a line mended to valid UTF-8
  std::optional<SseError> failure_;
};

}  // namespace brelm::http
