// The multiplexer's streams as the recorder plays them: the follow stream
// ("session/follow" with the assistant stream: the snapshot, every event in
// order, the streamed deltas as chunks of the attempt their step opened,
// projections after the events that change them) and the state stream (a
// baseline, then the queue whenever it differs), each frame a protocol
// record written with mux_frame_text; then times and ids normalised.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "protocol/event_data.h"
#include "protocol/records.h"
#include "tests/tui/frame_notes.h"

namespace brelm::tui::testing {

namespace {

namespace ev = protocol::event;
using protocol::SessionQueuedItem;


protocol::AssistantStreamOutcome interrupted() {
  protocol::AssistantStreamOutcome out;
  // Chosen by position, so this depends on the order of the alternatives in the outcome variant.
  out.value.emplace<1>();
  return out;
}

// The real clock is good enough here, as the integer times in the frames are replaced by
// normalise() at the end.
int64_t now_ms() { return base::unix_millis(base::real_clock()->now()); }

std::string frame_text(const protocol::SessionFollowFrame& frame, uint64_t stream_id) {
  return protocol::mux_frame_text(protocol::record_value(frame), stream_id);
}
std::string frame_text(const protocol::ControlFrame& frame, uint64_t stream_id) {
  return protocol::mux_frame_text(protocol::record_value(frame), stream_id);
}

// The follow stream of one client with the assistant stream asked for:
// a snapshot, then every event in order, the streamed deltas as chunks of
// the attempt their step opened.
class FollowStream {
 public:


  // Resets all state of the stream, so one object can play a reconnection: a second open takes
  // over the stream id, and later events go only there. Numbering goes on from the snapshot's
  // cursor.
  void open(const FollowOpened& opened, std::vector<std::string>& out) {
    stream_id_ = opened.stream_id;
    open_ = true;
    attempt_.reset();
    revision_ = 0;
    chunk_index_ = 0;
    last_seq_ = opened.snapshot.cursor;
    out.push_back(frame_text(protocol::SessionFollowFrame{opened.snapshot}, stream_id_));
  }

  void event(const Happened& happened, std::vector<std::string>& out) {
    // Events before the first open or after the session's deletion reach no client and take no
    // sequence number.
    if (!open_) return;
    const ev::Event& e = happened.event;
    // Leaves before last_seq_ moves, so this event makes no gap in the numbers the client sees.
    if (std::holds_alternative<ev::CompactionSummarized>(e.value)) return;
    if (const auto* step = std::get_if<ev::StepStarted>(&e.value)) {
      // Turn 2, step 1 gives the id "2-1". The revision rises with each attempt while the chunk
      // index starts again at 0.
      attempt_ = std::to_string(step->turn) + "-" + std::to_string(step->step);
      ++revision_;
      chunk_index_ = 0;
      // last_seq_ is still the number of the record before this step. The step's own record
      // follows below with the next number, so the attempt's start frame goes out first.
      protocol::AttemptStart start{*attempt_, revision_, last_seq_, step->turn, step->step};
      send_stream(protocol::AssistantStreamFrame{std::move(start)}, out);
    }
    const auto* text = std::get_if<ev::TextDelta>(&e.value);
    const auto* reasoning = std::get_if<ev::ReasoningDelta>(&e.value);
    if (text || reasoning) {
      protocol::AssistantStreamChunk chunk;
      if (text) {
        chunk.value = protocol::ChunkTextDelta{chunk_index_, text->delta};
      } else {
        chunk.value = protocol::ChunkReasoningDelta{chunk_index_, reasoning->delta};
      }
      // A delta that comes with no attempt open is still sent, with an empty attempt id. The chunk
      // carries the same index as the frame around it.
      protocol::AttemptChunk frame{attempt_.value_or(""), revision_, chunk_index_, now_ms(),
                                   std::move(chunk)};
      send_stream(protocol::AssistantStreamFrame{std::move(frame)}, out);
      ++chunk_index_;
      // Deltas travel only as chunks: they get no event record and leave last_seq_ alone.
      return;
    }
    // Sequence numbers are counted here, not read from the log: after a snapshot with cursor 7 the
    // next event that is not a delta goes out as 8.
    ++last_seq_;
    protocol::SessionEventRecord record{protocol::history::event_to_session_event(e, last_seq_, now_ms()),
                                        std::nullopt};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(record)}, stream_id_));
    // An attempt ends at most once, after the record of the event that ended it. With the attempt
    // already closed by an assistant message, the step's end that follows sends no second end
    // frame.
    if (attempt_) {
      std::optional<protocol::AssistantStreamOutcome> outcome;
      if (std::holds_alternative<ev::AssistantMessage>(e.value)) {
        // Points at the message's own record, which was sent just above under this number.
        outcome = protocol::AssistantStreamOutcome{protocol::OutcomeCommitted{last_seq_}};
      } else if (std::holds_alternative<ev::StepEnded>(e.value)) {
        // Reached only while the attempt is still open, that is when no assistant message has
        // closed it during the step.
        outcome = interrupted();
      } else if (const auto* end = std::get_if<ev::TurnEnded>(&e.value)) {
        using Kind = ev::TurnEndReason::Kind;
        if (end->reason.kind == Kind::kError) {
          outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{end->reason.error}};
        } else if (end->reason.kind == Kind::kRefused) {
          outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{"content filter"}};
        } else {
          // A turn that ends for any reason but an error or a refusal, with the attempt still
          // open, counts as interrupted.
          outcome = interrupted();
        }
      } else if (const auto* failed = std::get_if<ev::StepFailed>(&e.value)) {
        outcome = protocol::AssistantStreamOutcome{protocol::OutcomeError{failed->message}};
      }
      if (outcome) {
        // The chunk index now equals the number of chunks sent: three deltas used 0, 1 and 2, and
        // the end carries 3. The id is copied out before the reset on the next line clears it.
        protocol::AttemptEnd end{*attempt_, revision_, chunk_index_, std::move(*outcome)};
        attempt_.reset();
        send_stream(protocol::AssistantStreamFrame{std::move(end)}, out);
      }
    }
    // Set by Notes::frames() for turn starts, step ends and turn ends. They go out last, after the
    // event's record and any attempt end, with that record's number as cursor.
    if (happened.projections) {
      protocol::FollowProjections projections;
      projections.projections.projections = *happened.projections;
      projections.projections.cursor = last_seq_;
      out.push_back(frame_text(protocol::SessionFollowFrame{std::move(projections)}, stream_id_));
    }
  }

  // The session's broadcast ended with the session gone.
  void deleted(std::vector<std::string>& out) {
    if (!open_) return;
    protocol::FollowError error{"session/deleted", "session was deleted"};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(error)}, stream_id_));
    // Closes the stream after its error frame, so later events and a second deletion send nothing
    // until open() is called again.
    open_ = false;
  }

 private:
  void send_stream(protocol::AssistantStreamFrame frame, std::vector<std::string>& out) {
    protocol::FollowAssistantStream wrapped{std::move(frame)};
    out.push_back(frame_text(protocol::SessionFollowFrame{std::move(wrapped)}, stream_id_));
  }

  uint64_t stream_id_ = 0;
  bool open_ = false;
  // Number of the last event record sent, or the snapshot's cursor when none has been sent since
  // open().
  uint64_t last_seq_ = 0;
  // Id of the attempt in progress; empty between attempts, which is what keeps an end frame from
  // being sent twice.
  std::optional<std::string> attempt_;
  // Attempts started since the stream opened; the first one has revision 1.
  uint32_t revision_ = 0;
  // Index the next chunk of the current attempt will get.
  uint32_t chunk_index_ = 0;
};

// The state stream of one client, for the one live session: a baseline,
// then the session's queue whenever it differs from the last reported.
class StateStream {
 public:
  explicit StateStream(std::string session_id) : session_id_(std::move(session_id)) {}

  void open(const StateOpened& opened, std::vector<std::string>& out) {
    stream_id_ = opened.stream_id;
    out.push_back(frame_text(protocol::ControlFrame{protocol::ControlBaselineFrame{opened.baseline}},
                             stream_id_));
    // The baseline already told the client of this queue, so the first look that finds it
    // unchanged sends nothing.
    last_ = opened.queue;
  }

  void queue(const QueueSeen& mark, std::vector<std::string>& out) {
    // Stream id 0 stands for a stream not yet opened, so a real stream must not be given that id.
    if (stream_id_ == 0 || mark.queue == last_) return;
    // The frame carries the whole queue, not the change. A queue that has just emptied differs
    // from the last one and is reported too.
    protocol::ControlQueue frame{session_id_, protocol::queue_items_to_wire(session_id_, mark.queue)};
    out.push_back(frame_text(protocol::ControlFrame{std::move(frame)}, stream_id_));
    last_ = mark.queue;
  }

 private:
  std::string session_id_;
  uint64_t stream_id_ = 0;
  std::vector<SessionQueuedItem> last_;
};

// ---- normalising --------------------------------------------------------------------

bool is_time_key(std::string_view key) {
  return key == "time" || key == "created_at" || key == "at_ms";
}

constexpr int64_t kTimeBase = 1767225600000;  // 2026-01-01T00:00:00Z

// Walks arrays and objects depth first and hands out times in the order it meets them, 100 ms
// apart. `next_time` is the caller's, so the series runs on from one frame to the next.
void normalise_value(json::Value& v, int64_t& next_time) {
  if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) normalise_value(e, next_time);
    return;
  }
  json::Object* o = v.if_object();
  if (!o) return;
  for (auto& [key, member] : *o) {
    if (is_time_key(key) && member.is_integer()) {
      member = json::Value(next_time);
      next_time += 100;
    } else if (key == "sessionStats" && member.is_object()) {
      for (auto& [stat, value] : member.as_object()) {
        // Durations become 0 instead of joining the time series; counts and other statistics keep
        // their recorded values.
        if (stat.ends_with("Ms")) value = json::Value(0);
      }
    } else {
      normalise_value(member, next_time);
    }
  }
}

bool is_uuid_at(std::string_view s, std::size_t pos) {
  // Checked before any character is read, so the loop below cannot run past the end of the text.
  if (pos + 36 > s.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[pos + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Wall-clock times the prompt quotes (the turn's time context), with the
// zone they were read in.
std::string fixed_wall_times(const std::string& text) {
  static const std::regex kWallTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})(\[[^\]"]*\])?)");
  return std::regex_replace(text, kWallTime, "2026-01-01T00:00:00+00:00[UTC]");
}

std::vector<std::string> normalise(std::vector<std::string> lines) {
  int64_t next_time = kTimeBase;
  std::map<std::string, std::string> uuids;
  for (std::string& line : lines) {
    auto v = json::Value::parse(line);
    if (!v.ok()) throw std::runtime_error("a frame that is not JSON: " + line);
    normalise_value(*v, next_time);
    std::string text = fixed_wall_times(v->dump());
    std::string out;
    // The index moves in the body: by 36 past a UUID, otherwise by one character.
    for (std::size_t i = 0; i < text.size();) {
      if (is_uuid_at(text, i)) {
        const std::string found = text.substr(i, 36);
        auto [at, fresh] = uuids.try_emplace(found, "");
        if (fresh) {
          char buf[40];
          std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", uuids.size());
          at->second = buf;
        }
        out += at->second;
        i += 36;
      } else {
        out += text[i++];
      }
    }
    line = std::move(out);
  }
  return lines;
}

}  // namespace

std::vector<std::string> stream_frames(const std::string& session_id, const std::vector<Noted>& noted) {
  // Both streams append to this one list, so their frames interleave in the order of the notes.
  std::vector<std::string> out;
  FollowStream follow;
  StateStream state(session_id);
  for (const Noted& n : noted) {
    if (const auto* e = std::get_if<Happened>(&n)) {
      follow.event(*e, out);
    } else if (const auto* f = std::get_if<FollowOpened>(&n)) {
      follow.open(*f, out);
    } else if (const auto* b = std::get_if<StateOpened>(&n)) {
      state.open(*b, out);
    } else if (const auto* q = std::get_if<QueueSeen>(&n)) {
      state.queue(*q, out);
    } else {
      // Only SessionGone is left here. It ends the follow stream with an error frame, while the
      // state stream sends nothing for it.
      follow.deleted(out);
    }
  }
  // Done once over the finished list, because the new times and ids depend on the order of all
  // frames.
  return normalise(std::move(out));
}

}  // namespace brelm::tui::testing
