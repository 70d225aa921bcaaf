#include "mux/event_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/event_data.h"
#include "protocol/live_event_cases.h"
#include "protocol/mux_frames.h"
#include "protocol/records.h"

namespace brelm::mux {
namespace {

namespace ev = protocol::event;

// The frame as a follower writes it on its own.
std::string written(const ev::Event& e, uint64_t seq, int64_t time, uint64_t stream_id) {
  protocol::SessionFollowFrame frame{
      protocol::SessionEventRecord{protocol::history::event_to_session_event(e, seq, time), std::nullopt}};
  return protocol::mux_frame_text(protocol::record_value(frame), stream_id);
}

TEST(EventFrameText, SplicedFrameIsTheWrittenFrameForEveryEventKind) {
  std::vector<ev::Event> events;
  for (const protocol::test::LiveEventCase& c : protocol::test::live_event_cases()) events.push_back(c.event);
  // Text that looks like the spliced members, escapes and non-ASCII.
  events.push_back(ev::Event{ev::EventValue(ev::TextDelta{R"(,"seq":7,"time":8,"stream_id":9} "q" \ é)" "\n\x01"})});
  const std::vector<std::tuple<uint64_t, int64_t, uint64_t>> values = {
      {1, 2, 1}, {0, 0, 0}, {1025, 1700000000123, 42}, {UINT64_MAX, INT64_MIN, UINT64_MAX}};
  for (const ev::Event& e : events) {
    const EventFrameText shared(protocol::history::event_to_session_event(e, 99, 99));
    for (const auto& [seq, time, stream_id] : values) {
      EXPECT_EQ(shared.frame(seq, time, stream_id), written(e, seq, time, stream_id));
    }
  }
}

TEST(SharedEventFrames, FollowersOfOneChannelShareEachValuesText) {
  int channel = 0;
  int other = 0;
  const ev::Event a{ev::EventValue(ev::TextDelta{"a"})};
  const ev::Event b{ev::EventValue(ev::TextDelta{"b"})};
  std::shared_ptr<SharedEventFrames> first = SharedEventFrames::of(&channel);
  std::shared_ptr<SharedEventFrames> second = SharedEventFrames::of(&channel);
  ASSERT_EQ(first, second);
  EXPECT_NE(SharedEventFrames::of(&other), first);

  std::shared_ptr<const EventFrameText> at5 = first->get(5, a);
  EXPECT_EQ(second->get(5, a), at5);
  EXPECT_EQ(at5->frame(1, 2, 3), written(a, 1, 2, 3));
  EXPECT_EQ(second->get(6, b)->frame(1, 2, 3), written(b, 1, 2, 3));
  // A slot reused by a later value, and an older value asked again: each
  // gets its own text.
  const uint64_t later = 5 + SharedEventFrames::kKept;
  EXPECT_EQ(first->get(later, b)->frame(1, 2, 3), written(b, 1, 2, 3));
  EXPECT_EQ(second->get(5, a)->frame(1, 2, 3), written(a, 1, 2, 3));
  EXPECT_EQ(first->get(later, b)->frame(1, 2, 3), written(b, 1, 2, 3));

  // Once every holder let go, the channel's address starts afresh.
  first.reset();
  second.reset();
  EXPECT_NE(SharedEventFrames::of(&channel)->get(5, b)->frame(1, 2, 3), written(a, 1, 2, 3));
}

}  // namespace
}  // namespace brelm::mux
