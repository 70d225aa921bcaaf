// The parts of the recorded frames that the server reads from a session's
// log: snapshots, baselines and the projections sent with events.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "derive/projections.h"
#include "history/projection.h"
#include "session_log/entry.h"
#include "tests/tui/frame_notes.h"
#include "tests/tui/frame_recording.h"

namespace brelm::tui::testing {

namespace {

namespace ev = protocol::event;
namespace sl = session_log;

constexpr uint32_t kPageLimit = 50;  // the follow stream's default page

// Scans the whole span, so the entries need not be sorted by seq; an empty log gives 0.
uint64_t largest_seq(std::span<const sl::LogEntry> entries) {
  uint64_t out = 0;
  for (const sl::LogEntry& e : entries) out = std::max(out, e.seq);
  return out;
}

// The log's records up to and including the one that records `e` (a turn
// start, step end or turn end): the projections a follower is sent with
// that event are derived from them.
std::span<const sl::LogEntry> records_through(std::span<const sl::LogEntry> log, const ev::Event& e) {
  // The event's kind picks which kind of record to look for, and the numbers must then agree too.
  // A log entry of another kind makes the inner get_if null and the entry is passed over.
  const auto matches = [&](const sl::LogEntry& entry) {
    if (const auto* t = std::get_if<ev::TurnStarted>(&e.value)) {
      const auto* r = std::get_if<sl::TurnStart>(&entry.kind);
      return r && r->turn == t->turn;
    }
    if (const auto* t = std::get_if<ev::TurnEnded>(&e.value)) {
      const auto* r = std::get_if<sl::TurnEnd>(&entry.kind);
      return r && r->turn == t->turn;
    }
    if (const auto* t = std::get_if<ev::StepEnded>(&e.value)) {
      const auto* r = std::get_if<sl::StepEnd>(&entry.kind);
      // Both numbers are compared, so step 1 of turn 2 is not taken for step 1 of turn 1.
      return r && r->turn == t->turn && r->step == t->step;
    }
    // No other kind of event matches a record, so the lookup below would throw for it. Callers
    // filter with changes_projections first.
    return false;
  };
  auto at = std::find_if(log.begin(), log.end(), matches);
  if (at == log.end()) throw std::runtime_error("no record of a projection-changing event");
  // The added 1 keeps the matching record itself: a match at index 4 returns the first 5 entries.
  // The result is a view into `log` and must not outlive it.
  return log.first(static_cast<std::size_t>(at - log.begin()) + 1);
}

// These are the three kinds that records_through can look up. A kind added here needs a branch
// there as well, or frames() throws on it.
bool changes_projections(const ev::Event& e) {
  return std::holds_alternative<ev::TurnStarted>(e.value) || std::holds_alternative<ev::StepEnded>(e.value) ||
         std::holds_alternative<ev::TurnEnded>(e.value);
}

// The follow stream's snapshot of a session whose log holds `entries`.
protocol::FollowSnapshot follow_snapshot(const std::string& id, std::span<const sl::LogEntry> entries,
                                         bool running, protocol::AssistantStreamState streamed) {
  history::HeaderMetadata metadata;
  metadata.cwd = std::string(kWorkspace);
  metadata.client_kind = "tui";
  protocol::FollowSnapshot snap;
  snap.header = history::build_session_header(id, entries, metadata, *base::real_clock());
  for (const sl::LogEntry& e : entries) {
    // Runs over the whole log without stopping, so the last rename wins and replaces the title the
    // header was built with.
    if (const auto* r = std::get_if<sl::SessionRename>(&e.kind)) snap.header.title = r->title;
  }
  history::EventPage page = history::session_event_page(entries, kPageLimit);
  for (auto& event : page.events) {
    // The cursor ends as the highest seq on the page. It is read before the event is moved into
    // its record on the next line.
    snap.cursor = std::max(snap.cursor, event.seq);
    snap.records.push_back(protocol::SessionEventRecord{std::move(event), std::nullopt});
  }
  snap.has_more = page.has_more;
  // Derived from the whole log, not just from the page of events above. The cursor put beside it
  // is the page's, so this has to follow the loop.
  snap.projections.projections = json::Value(derive::derive_projections(entries));
  snap.projections.cursor = snap.cursor;
  snap.assistant_stream = std::move(streamed);
  snap.running = running;
  return snap;
}

// The state stream's baseline when the session is the only live one.
protocol::ControlBaseline state_baseline(const std::string& id, std::span<const sl::LogEntry> entries,
                                         const std::vector<protocol::SessionQueuedItem>& queue) {
  protocol::ControlBaseline value;
  // A session with nothing queued gets no entry at all rather than an empty list; empty
  // projections are left out in the same way below.
  if (!queue.empty()) value.queues[id] = protocol::queue_items_to_wire(id, queue);
  json::Object projections = derive::derive_projections(entries);
  if (!projections.empty()) {
    value.projections[id] =
        protocol::SessionProjectionBaseline{json::Value(std::move(projections)), largest_seq(entries)};
  }
  return value;
}

}  // namespace

struct Notes::State {
  std::string session_id;
  std::vector<Noted> noted;
};

Notes::Notes(std::string session_id) : state_(std::make_unique<State>()) {
  state_->session_id = std::move(session_id);
}
// Defined here, where State is complete, because unique_ptr cannot delete the incomplete type the
// header declares.
Notes::~Notes() = default;

// The projections stay empty for now; frames() fills them from the log it is given.
void Notes::event(const ev::Event& e) { state_->noted.push_back(Happened{e, std::nullopt}); }

void Notes::follow_opened(uint64_t stream_id, std::span<const sl::LogEntry> log, bool running,
                          const Streaming& streaming) {
  protocol::AssistantStreamState streamed;
  if (streaming.active) {
    streamed.active_attempt =
        protocol::ActiveAttempt{streaming.turn, streaming.step, 0, streaming.text, streaming.reasoning};
  }
  // The snapshot is built at once, so it shows the log as it is at this moment, whatever is
  // appended later.
  state_->noted.push_back(
      FollowOpened{stream_id, follow_snapshot(state_->session_id, log, running, std::move(streamed))});
}

void Notes::state_opened(uint64_t stream_id, std::span<const sl::LogEntry> log, const Queue& queue) {
  // The queue is kept beside the baseline so that the state stream can tell whether a later look
  // at it differs.
  state_->noted.push_back(StateOpened{stream_id, state_baseline(state_->session_id, log, queue), queue});
}

void Notes::queue_seen(const Queue& queue) { state_->noted.push_back(QueueSeen{queue}); }

void Notes::session_gone() { state_->noted.push_back(SessionGone{}); }

void Notes::clear() { state_->noted.clear(); }

std::vector<std::string> Notes::frames(std::span<const sl::LogEntry> log) const {
  // Works on a copy, so the notes stay as they were recorded and frames() can be called again with
  // a longer log.
  std::vector<Noted> noted = state_->noted;
  for (Noted& n : noted) {
    auto* h = std::get_if<Happened>(&n);
    if (!h || !changes_projections(h->event)) continue;
    h->projections = json::Value(derive::derive_projections(records_through(log, h->event)));
  }
  return stream_frames(state_->session_id, noted);
}

}  // namespace brelm::tui::testing
