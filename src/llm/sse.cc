#include "llm/sse.h"

#include <fmt/format.h>

#include <cstring>

#include "async/task.h"
#include "base/utf8.h"

namespace brelm::llm {

namespace asio = boost::asio;

namespace {

class ResponseBody final : public ByteSource {
 public:
  explicit ResponseBody(http::Response r) : response_(std::move(r)) {}
  asio::awaitable<base::Result<std::optional<std::string>, std::string>> next() override {
    auto chunk = co_await response_.next_chunk();
    if (!chunk) co_return base::Fail(std::move(chunk).error().message);
    co_return std::move(*chunk);
  }

 private:
  http::Response response_;
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space at both ends; the ASCII ends every provider sends are
// handled without decoding.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::trim_white_space(s);
  }
  return s;
}

}  // namespace

std::unique_ptr<ByteSource> response_body(http::Response response) {
  return std::make_unique<ResponseBody>(std::move(response));
}

SseReader::SseReader(std::unique_ptr<ByteSource> body,
                     std::optional<std::chrono::milliseconds> idle_timeout)
    : body_(std::move(body)), idle_timeout_(idle_timeout) {}

SseReader::LineOutcome SseReader::dispatch() {
  std::optional<std::string> name = std::move(event_name_);
  event_name_.reset();
  if (data_lines_ == 0) return LineOutcome::kContinue;
  std::string data = std::move(data_);
  data_.clear();
  data_lines_ = 0;
  data_bytes_ = 0;
  if (data == "[DONE]") return LineOutcome::kEnd;
  ready_ = SseEvent{std::move(name), std::move(data)};
  return LineOutcome::kDispatch;
}

SseReader::LineOutcome SseReader::process_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string lossy;
  std::string_view line = raw;
  if (!base::is_valid_utf8(raw)) {
    lossy = base::utf8_lossy(raw);
    line = lossy;
  }
  if (line.empty()) return dispatch();
  if (line.size() < 5) return LineOutcome::kContinue;
  if (line.compare(0, 5, "data:") == 0) {
    std::string_view value = trim(line.substr(5));
    if (data_bytes_ + value.size() > kSseLimit) {
      failure_ = LlmError::stream(fmt::format(
          "sse event data exceeded {} bytes before a blank-line dispatch", kSseLimit));
      return LineOutcome::kFail;
    }
    if (data_lines_ > 0) data_.push_back('\n');
    data_.append(value);
    ++data_lines_;
    data_bytes_ += value.size();
    return LineOutcome::kContinue;
  }
  if (line.size() >= 6 && line.compare(0, 6, "event:") == 0) {
    event_name_ = std::string(trim(line.substr(6)));
  }
  return LineOutcome::kContinue;
}

asio::awaitable<base::Result<std::optional<SseEvent>, LlmError>> SseReader::next_event() {
  for (;;) {
    // Every complete line in the buffer first.
    while (start_ < buffer_.size()) {
      const char* begin = buffer_.data() + start_;
      const void* nl = std::memchr(begin, '\n', buffer_.size() - start_);
      if (nl == nullptr) break;
      std::size_t len = static_cast<const char*>(nl) - begin;
      std::string_view line(begin, len);
      start_ += len + 1;
      switch (process_line(line)) {
        case LineOutcome::kContinue: break;
        case LineOutcome::kDispatch: {
          std::optional<SseEvent> ev = std::move(ready_);
          ready_.reset();
          co_return ev;
        }
        case LineOutcome::kEnd: co_return std::optional<SseEvent>();
        case LineOutcome::kFail: co_return base::Fail(std::move(*failure_));
      }
    }
    // Keep only the unfinished line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // Judged after the complete lines went out: a chunk may carry whole
    // events before the start of an overlong line, and those still count.
    if (buffer_.size() > kSseLimit) {
      co_return base::Fail(LlmError::stream(
          fmt::format("sse line exceeded {} bytes without a newline", kSseLimit)));
    }

    base::Result<std::optional<std::string>, std::string> chunk = std::optional<std::string>();
    if (idle_timeout_) {
      auto waited = co_await async::with_timeout(*idle_timeout_, body_->next());
      if (!waited) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*idle_timeout_).count();
        co_return base::Fail(LlmError::timeout(secs < 1 ? 1 : static_cast<std::uint64_t>(secs)));
      }
      chunk = std::move(*waited);
    } else {
      chunk = co_await body_->next();
    }
    if (!chunk) {
      co_return base::Fail(LlmError::stream(fmt::format("sse read error: {}", chunk.error())));
    }
    if (!chunk->has_value()) {
      // The body ended: a pending event still goes out; a partial line is lost.
      if (data_lines_ > 0) {
        buffer_.clear();
        if (dispatch() == LineOutcome::kDispatch) {
          std::optional<SseEvent> ev = std::move(ready_);
          ready_.reset();
          co_return ev;
        }
      }
      co_return std::optional<SseEvent>();
    }
    const std::string& bytes = **chunk;
    if (buffer_.empty()) {
      buffer_ = std::move(**chunk);
    } else {
      buffer_.append(bytes);
    }
  }
}

}  // namespace brelm::llm
