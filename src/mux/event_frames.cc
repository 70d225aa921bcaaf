#include "mux/event_frames.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "json/value.h"
#include "json/writer.h"
#include "protocol/event_data.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"

namespace brelm::mux {

namespace {

// Writes `frame` (keys already in order) as `mux_frame_text` does, cutting
// the text at the values of the event's "seq" and "time" and of
// "stream_id": the cuts are the pieces around them.
std::array<std::string, 4> cut_frame(const json::Value& frame) {
  std::array<std::string, 4> pieces;
  std::size_t piece = 0;
  std::string out;
  json::Writer w(out);
  auto hole = [&] {
    pieces.at(piece++) = std::move(out);
    out.clear();
    w.write_raw("0");  // keeps the writer's separators; not kept in a piece
    out.clear();
  };
  w.begin_object();
  for (const auto& [key, value] : frame.as_object()) {
    w.key(key);
    if (key == "stream_id") {
      hole();
    } else if (key == "event" && value.is_object()) {
      w.begin_object();
      for (const auto& [inner, member] : value.as_object()) {
        w.key(inner);
        if (inner == "seq" || inner == "time") {
          hole();
        } else {
          w.write_value(member);
        }
      }
      w.end_object();
    } else {
      w.write_value(value);
    }
  }
  w.end_object();
  pieces.at(piece) = std::move(out);
  return pieces;
}

template <class N>
void append_number(std::string& out, N n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

std::mutex registry_mu;
std::unordered_map<const void*, std::weak_ptr<SharedEventFrames>>& registry() {
  static auto* frames = new std::unordered_map<const void*, std::weak_ptr<SharedEventFrames>>();
  return *frames;
}

}  // namespace

EventFrameText::EventFrameText(const protocol::history::SessionEvent& event) {
  json::Value frame = protocol::record_value(
      protocol::SessionFollowFrame{protocol::SessionEventRecord{event, std::nullopt}});
  frame.as_object().insert_or_assign("stream_id", json::Value(uint64_t{0}));
  pieces_ = cut_frame(frame);
}

std::string EventFrameText::frame(uint64_t seq, int64_t time_ms, uint64_t stream_id) const {
  std::string out;
  out.reserve(pieces_[0].size() + pieces_[1].size() + pieces_[2].size() + pieces_[3].size() + 60);
  out += pieces_[0];
  append_number(out, seq);
  out += pieces_[1];
  append_number(out, time_ms);
  out += pieces_[2];
  append_number(out, stream_id);
  out += pieces_[3];
  return out;
}

std::shared_ptr<SharedEventFrames> SharedEventFrames::of(const void* channel) {
  std::lock_guard lock(registry_mu);
  std::weak_ptr<SharedEventFrames>& entry = registry()[channel];
  std::shared_ptr<SharedEventFrames> frames = entry.lock();
  if (!frames) {
    frames = std::make_shared<SharedEventFrames>(channel);
    entry = frames;
  }
  return frames;
}

SharedEventFrames::~SharedEventFrames() {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(channel_);
  // A new holder may have replaced the entry since the last one let go.
  if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::shared_ptr<const EventFrameText> SharedEventFrames::get(uint64_t position,
                                                             const protocol::event::Event& e) {
  Slot& slot = slots_[position % kKept];
  {
    std::lock_guard lock(mu_);
    if (slot.text && slot.position == position) return slot.text;
  }
  // Rendered outside the lock; followers racing for one value may each
  // render it, the first stored wins.
  auto made = std::make_shared<const EventFrameText>(protocol::history::event_to_session_event(e, 0, 0));
  std::lock_guard lock(mu_);
  if (slot.text && slot.position == position) return slot.text;
  if (!slot.text || slot.position < position) slot = Slot{position, made};
  return made;
}

}  // namespace brelm::mux
