#include "http/sse.h"

#include <fmt/format.h>

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "async/task.h"
#include "base/time_format.h"
#include "base/utf8.h"

namespace brelm::http {

namespace asio = boost::asio;

namespace {

class ResponseBody final : public ByteSource {
 public:
  explicit ResponseBody(Response r) : response_(std::move(r)) {}
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    auto chunk = co_await response_.next_chunk();
    if (!chunk) co_return base::Fail(std::move(chunk).error().message);
    co_return std::move(*chunk);
  }
  void drain() override { std::move(response_).drain(kDrainBytes, kDrainWait); }

 private:
  // What is left after a stream's end marker is a chunked body's
  // terminator; more than this is not worth the wait.
  static constexpr std::uint64_t kDrainBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kDrainWait{1000};
  Response response_;
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space at both ends; the ASCII ends every provider sends are
// handled without decoding.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::trim_white_space(s);
  }
  return s;
}

// The next line feed at or after `p`, or nullptr; `ascii` turns false when
// a byte of 0x80 or more comes before it. One pass finds the line and tells
// whether its UTF-8 needs checking at all.
const char* line_end(const char* p, const char* end, bool& ascii) {
#ifdef __SSE2__
  const __m128i feed = _mm_set1_epi8('\n');
  // Two vectors per step: the data lines of model events are a few hundred
  // bytes long.
  while (end - p >= 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, feed))) |
                        (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(y, feed))) << 16);
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x)) |
                          (static_cast<unsigned>(_mm_movemask_epi8(y)) << 16);
    if (nl != 0) {
      if ((high & ((nl & -nl) - 1)) != 0) ascii = false;
      return p + __builtin_ctz(nl);
    }
    if (high != 0) ascii = false;
    p += 32;
  }
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, feed)));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (nl != 0) {
      if ((high & ((nl & -nl) - 1)) != 0) ascii = false;
      return p + __builtin_ctz(nl);
    }
    if (high != 0) ascii = false;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '\n') return p;
    if (static_cast<unsigned char>(*p) >= 0x80) ascii = false;
  }
  return nullptr;
}

// A byte that may end a field value as it stands: printable ASCII, so that
// neither the trim nor the carriage-return rule nor a UTF-8 check applies.
inline bool plain_end(char c) { return c > ' ' && c < 0x7f; }

// The value of a line "<field>:<value>" or "<field>: <value>" in
// [p, end) when it is plain: ASCII only, with plain first and last bytes,
// followed by a line feed. Sets `next` past that line feed. Empty when the
// line is not whole in the buffer or not plain.
inline std::string_view plain_value(const char* p, const char* end, const char*& next) {
  if (p < end && *p == ' ') ++p;
  bool ascii = true;
  const char* nl = line_end(p, end, ascii);
  if (nl == nullptr || nl == p || !ascii || !plain_end(*p) || !plain_end(nl[-1])) return {};
  next = nl + 1;
  return {p, static_cast<std::size_t>(nl - p)};
}

}  // namespace

std::unique_ptr<ByteSource> response_body(Response response) {
  return std::make_unique<ResponseBody>(std::move(response));
}

SseReader::SseReader(std::unique_ptr<ByteSource> body,
                     std::optional<std::chrono::milliseconds> idle_timeout)
    : body_(std::move(body)), idle_timeout_(idle_timeout) {}

SseReader::LineOutcome SseReader::dispatch() {
  const bool named = has_event_name_;
  const bool name_in_view = name_in_view_;
  has_event_name_ = false;
  name_in_view_ = false;
  if (data_lines_ == 0) return LineOutcome::kContinue;
  data_lines_ = 0;
  data_bytes_ = 0;
  const bool in_view = data_in_view_;
  data_in_view_ = false;
  if ((in_view ? data_view_ : std::string_view(data_)) == "[DONE]") {
    data_.clear();
    return LineOutcome::kEnd;
  }
  // The collected event becomes the ready one. A single data line is
  // handed out where it lies in the buffer; joined lines are swapped over,
  // both strings keeping their capacity, so a stream of events allocates
  // nothing once warm.
  if (in_view) {
    ready_view_ = data_view_;
  } else {
    data_.swap(ready_data_);
    data_.clear();
    ready_view_ = ready_data_;
  }
  ready_has_name_ = named;
  if (named) {
    if (name_in_view) {
      ready_name_view_ = name_view_;
    } else {
      event_name_.swap(ready_name_);
      ready_name_view_ = ready_name_;
    }
  }
  return LineOutcome::kDispatch;
}

SseReader::LineOutcome SseReader::process_line(std::string_view raw, bool ascii) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = raw;
  bool lossy = false;
  if (!ascii && !base::is_valid_utf8(raw)) {
    lossy_ = base::utf8_lossy(raw);
    line = lossy_;
    lossy = true;
  }
  if (line.empty()) return dispatch();
  // A field may stand after blanks (some servers indent their lines); a
  // line of blanks alone ends no event.
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.size() < 5) return LineOutcome::kContinue;
  if (line.compare(0, 5, "data:") == 0) {
    std::string_view value = trim(line.substr(5));
    if (data_bytes_ + value.size() > kSseLimit) {
      failure_ = SseError{SseError::Kind::kDataTooLarge,
                          fmt::format("sse event data exceeded {} bytes before a blank-line dispatch",
                                      kSseLimit)};
      return LineOutcome::kFail;
    }
    if (data_lines_ == 0 && !lossy) {
      // Nearly every event has one data line: no copy until a second one
      // comes or the buffer moves.
      data_view_ = value;
      data_in_view_ = true;
    } else {
      keep_data();
      if (data_lines_ > 0) data_.push_back('\n');
      data_.append(value);
    }
    ++data_lines_;
    data_bytes_ += value.size();
    return LineOutcome::kContinue;
  }
  if (line.size() >= 6 && line.compare(0, 6, "event:") == 0) {
    // Like a data line, the name stays where it lies until the buffer moves.
    const std::string_view name = trim(line.substr(6));
    if (lossy) {
      event_name_.assign(name);
      name_in_view_ = false;
    } else {
      name_view_ = name;
      name_in_view_ = true;
    }
    has_event_name_ = true;
  }
  return LineOutcome::kContinue;
}

bool SseReader::quick_event() {
  // Nearly every event of a model stream is "event: <name>\n" (or nothing)
  // then "data: <json>\n" then a blank line, all plain ASCII. Such an event
  // is taken in one pass, with no per-line trimming, checking or dispatch;
  // the reading is the one the line-by-line path gives. Anything else (an
  // event not yet whole in the buffer, comments, other fields, several data
  // lines, carriage returns, white space or bytes past 0x7F at a value's
  // ends, "[DONE]") goes line by line.
  const char* p = buffer_.data() + start_;
  const char* const end = buffer_.data() + buffer_.size();
  std::string_view name;
  bool named = false;
  if (end - p > 6 && std::memcmp(p, "event:", 6) == 0) {
    name = plain_value(p + 6, end, p);
    if (name.empty()) return false;
    named = true;
  }
  if (end - p <= 5 || std::memcmp(p, "data:", 5) != 0) return false;
  const std::string_view data = plain_value(p + 5, end, p);
  if (data.empty() || p == end || *p != '\n' || data.size() > kSseLimit || data == "[DONE]") return false;
  start_ = static_cast<std::size_t>(p + 1 - buffer_.data());
  ready_view_ = data;
  ready_has_name_ = named;
  ready_name_view_ = name;
  return true;
}

void SseReader::keep_data() {
  if (name_in_view_) {
    event_name_.assign(name_view_);
    name_in_view_ = false;
  }
  if (!data_in_view_) return;
  data_.assign(data_view_);
  data_in_view_ = false;
}

SseReader::Poll SseReader::poll(SseEventView& event) {
  if (failure_) return Poll::kFailed;
  // Every complete line in the buffer first.
  while (start_ < buffer_.size()) {
    if (data_lines_ == 0 && !has_event_name_ && quick_event()) {
      event.event = ready_has_name_ ? std::optional<std::string_view>(ready_name_view_) : std::nullopt;
      event.data = ready_view_;
      return Poll::kEvent;
    }
    const char* begin = buffer_.data() + start_;
    bool ascii = true;
    const char* nl = line_end(begin, buffer_.data() + buffer_.size(), ascii);
    if (nl == nullptr) break;
    std::size_t len = static_cast<std::size_t>(nl - begin);
    start_ += len + 1;
    switch (process_line(std::string_view(begin, len), ascii)) {
      case LineOutcome::kContinue: break;
      case LineOutcome::kDispatch:
        event.event = ready_has_name_ ? std::optional<std::string_view>(ready_name_view_) : std::nullopt;
        event.data = ready_view_;
        return Poll::kEvent;
      case LineOutcome::kEnd:
        // "[DONE]": the body's own end may still be on its way.
        if (!body_ended_) body_->drain();
        return Poll::kEnd;
      case LineOutcome::kFail: return Poll::kFailed;
    }
  }
  if (body_ended_) {
    // A pending event still goes out; a partial line is lost.
    keep_data();
    buffer_.clear();
    start_ = 0;
    if (data_lines_ > 0 && dispatch() == LineOutcome::kDispatch) {
      event.event = ready_has_name_ ? std::optional<std::string_view>(ready_name_view_) : std::nullopt;
      event.data = ready_view_;
      return Poll::kEvent;
    }
    return Poll::kEnd;
  }
  // Keep only the unfinished line; a data line held as a view into the
  // buffer is copied out before the buffer moves.
  keep_data();
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // Judged after the complete lines went out: a chunk may carry whole
  // events before the start of an overlong line, and those still count.
  if (buffer_.size() > kSseLimit) {
    failure_ = SseError{SseError::Kind::kLineTooLong,
                        fmt::format("sse line exceeded {} bytes without a newline", kSseLimit)};
    return Poll::kFailed;
  }
  return Poll::kNeedMore;
}

asio::awaitable<base::Result<void, SseError>> SseReader::receive() {
  base::Result<std::optional<std::string>, std::string> chunk = std::optional<std::string>();
  if (idle_timeout_) {
    auto waited = co_await async::with_timeout(*idle_timeout_, body_->next());
    if (!waited) {
      failure_ = SseError{SseError::Kind::kTimeout,
                          "sse read timed out after " + base::format_duration(*idle_timeout_),
                          *idle_timeout_};
      co_return base::Fail(*failure_);
    }
    chunk = std::move(*waited);
  } else {
    chunk = co_await body_->next();
  }
  if (!chunk) {
    failure_ = SseError{SseError::Kind::kRead, fmt::format("sse read error: {}", chunk.error())};
    co_return base::Fail(*failure_);
  }
  if (!chunk->has_value()) {
    body_ended_ = true;
  } else if (buffer_.empty()) {
    buffer_ = std::move(**chunk);
  } else {
    buffer_.append(**chunk);
  }
  co_return base::Result<void, SseError>();
}

asio::awaitable<base::Result<std::optional<SseEvent>, SseError>> SseReader::next_event() {
  for (;;) {
    SseEventView view;
    switch (poll(view)) {
      case Poll::kEvent: {
        SseEvent event;
        if (view.event) event.event = std::string(*view.event);
        event.data = std::string(view.data);
        co_return std::optional<SseEvent>(std::move(event));
      }
      case Poll::kEnd: co_return std::optional<SseEvent>();
      case Poll::kFailed: co_return base::Fail(*failure_);
      case Poll::kNeedMore: break;
    }
    if (auto received = co_await receive(); !received) co_return base::Fail(std::move(received).error());
  }
}

}  // namespace brelm::http
