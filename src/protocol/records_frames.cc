// Readers and writers of the multiplexer's frames and of the records they
// share with history pages and SDK notifications.
#include <utility>

#include "json/writer.h"
#include "protocol/internal/records_impl.h"
#include "protocol/mux_frames.h"

namespace brelm::protocol {

BRELM_CLIENT_RECORD(SessionFollowFrame);
BRELM_CLIENT_RECORD(ControlFrame);
BRELM_CLIENT_RECORD(SessionHeader);
BRELM_CLIENT_RECORD(SessionEventRecord);
// The members of assistant-stream frames, for writers of a frame's parts.
BRELM_CLIENT_RECORD(AssistantStreamChunk);
BRELM_CLIENT_RECORD(AssistantStreamOutcome);
BRELM_CLIENT_RECORD(AssistantStreamState);
template serde::Result<SessionFollowFrame> parse_record_text<SessionFollowFrame>(std::string_view);
template serde::Result<ControlFrame> parse_record_text<ControlFrame>(std::string_view);

std::string mux_frame_text(json::Value frame, std::optional<uint64_t> stream_id) {
  if (stream_id) {
    if (json::Object* o = frame.if_object()) o->insert_or_assign("stream_id", json::Value(*stream_id));
  }
  std::string out;
  out.reserve(128);  // most frames are small; a snapshot grows it once or twice
  json::Writer(out).write_value(frame);
  return out;
}

std::vector<SessionQueuedItem> queue_items_to_wire(std::string_view session_id,
                                                   std::vector<SessionQueuedItem> items) {
  for (SessionQueuedItem& item : items) {
    item.session_id = session_id;
    item.is_steer = false;
  }
  return items;
}

}  // namespace brelm::protocol
