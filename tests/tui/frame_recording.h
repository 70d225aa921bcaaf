// What the frame recorder notes while a scenario runs (frame_recorder.cc,
// which drives the session pieces) and turns into the multiplexer's frames
// at its end: the session's events in the order its followers saw them,
// and the moments a client's stream opened (with what the server read from
// the log then) or its session's queue was looked at. Behind a small class,
// so that the driver does not parse the frames' records.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::protocol {
struct SessionQueuedItem;  // protocol/session.h
namespace event {
struct Event;  // protocol/session.h
}  // namespace event
}  // namespace brelm::protocol
namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}  // namespace brelm::session_log

namespace brelm::tui::testing {

// The session's workspace, the same in every checkout.
inline constexpr std::string_view kWorkspace = "/home/dev/project";

// The streams a terminal UI opens: follow and state at start, again after
// a reconnection.
inline constexpr uint64_t kFollowStream = 1;
inline constexpr uint64_t kStateStream = 2;
inline constexpr uint64_t kRefollowStream = 3;
inline constexpr uint64_t kRestateStream = 4;

// The answer streamed so far when a client comes.
struct Streaming {
  bool active = false;
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string text;
  std::string reasoning;
};

using Queue = std::vector<protocol::SessionQueuedItem>;

class Notes {
 public:
  explicit Notes(std::string session_id);
  ~Notes();

  void event(const protocol::event::Event& e);
  // A follow stream opens on a session whose log holds `log`.
  void follow_opened(uint64_t stream_id, std::span<const session_log::LogEntry> log, bool running,
                     const Streaming& streaming);
  // A state stream opens while the session is the only live one.
  void state_opened(uint64_t stream_id, std::span<const session_log::LogEntry> log, const Queue& queue);
  void queue_seen(const Queue& queue);
  // The session's broadcast ended with the session gone.
  void session_gone();
  // Forgets what came before a client did.
  void clear();

  // The frames of the follow and state streams, in order, one JSON text
  // each, times and ids normalised; the projections sent with events are
  // derived from the whole log `log` through each event's record.
  std::vector<std::string> frames(std::span<const session_log::LogEntry> log) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brelm::tui::testing
