/*
 * Keeps the tail of a job's output under a byte cap and lets readers resume from absolute stream
 * positions after older bytes are gone. Text and counters change under one lock, so a read sees
 * positions that agree with its text. The sink feeds the ring through a tap and marks where
 * standard error first appears.
 */
#include "tools/output_ring.h"

namespace brelm::tools {

namespace {
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves `pos` forward past UTF-8 continuation bytes, at most to the end.
std::size_t to_boundary(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_continuation_byte(s[pos])) ++pos;
  return pos;
}
}  // namespace

void OutputRing::append(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mu_);
    retained_.append(text);
    total_ += text.size();
    if (retained_.size() > cap_) {
      // With a cap of 10 and 13 retained bytes the cut starts at 3; if bytes 3 and 4 are
      // continuation bytes it becomes 5, and 8 bytes stay.
      std::size_t cut = to_boundary(retained_, retained_.size() - cap_);
      dropped_ += cut;
      // A fresh buffer of exactly the kept size: the ring never holds on to
      // the memory of a burst.
      retained_ = std::string(retained_, cut);
    }
  }
  if (on_append_) on_append_();
}

OutputRing::Since OutputRing::since(std::uint64_t position) const {
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  // A position past the end is clamped and yields empty text; one before the retained tail starts
  // at its first byte.
  if (position >= dropped_) {
    start = static_cast<std::size_t>(
        std::min<std::uint64_t>(position - dropped_, retained_.size()));
  }
  start = to_boundary(retained_, start);
  return Since{retained_.substr(start), position < dropped_, total_};
}

std::string OutputRing::snapshot() const {
  std::lock_guard lock(mu_);
  return retained_;
}

std::uint64_t OutputRing::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t OutputRing::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

void OutputRing::discard_retained() {
  std::lock_guard lock(mu_);
  dropped_ = total_;
  // Swapping with an empty string gives up the buffer too, which clear() need not do.
  std::string().swap(retained_);
}

std::string truncate_tail(std::string_view text) {
  if (text.size() <= kJobResultCap) return std::string(text);
  std::size_t start = to_boundary(text, text.size() - kJobResultCap);
  std::string_view tail = text.substr(start);
  std::string out = "[...output truncated, showing last " + std::to_string(tail.size()) +
                    " bytes...]\n";
  out.append(tail);
  return out;
}

void JobOutputSink::operator()(bool is_stderr, std::string_view chunk) const {
  if (!tap_) return;
  // The atomic exchange lets just one of several threads write the marker.
  if (is_stderr && !chunk.empty() && !stderr_marked_->exchange(true)) {
    tap_->append("\n[stderr]\n");
  }
  tap_->append(chunk);
}

}  // namespace brelm::tools
