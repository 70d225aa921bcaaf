/*
 * Turns session events and their payload records into JSON through their serde descriptions, and
 * tests prompt content for visible text.
 */
#include "protocol/session_event.h"

#include "base/utf8.h"
#include "serde/serde.h"

namespace brelm::protocol::history {

// The kind is checked first because EventDataCodec would silently write an array payload such as
// [1] as {}; null passes and becomes {}.
base::Result<json::Value, base::Error> write_history_event(const SessionEvent& event) {
  if (!event.data.is_null() && !event.data.is_object()) {
    return base::Fail(base::Error("session event payload is not an object"));
  }
  return serde::to_value(event);
}

json::Value write_message_turn_step(const TurnMessageData& data) { return serde::to_value(data); }
json::Value write_model_fields(const ModelMessageBody& body) { return serde::to_value(body); }
json::Value write_turn_token_usage(const TurnTokenUsage& usage) { return serde::to_value(usage); }

void write_wire_content_blocks(const std::vector<content::ContentBlock>& blocks,
                               std::string& out) {
  serde::append_json(out, blocks);
}

// Stops at the first match; other block kinds are skipped, so an empty or image-only list gives
// false.
bool has_non_blank_text(const std::vector<content::ContentBlock>& blocks) {
  for (const content::ContentBlock& b : blocks) {
    const auto* t = std::get_if<content::Text>(&b.value);
    if (t && !base::trim_white_space(t->text).empty()) return true;
  }
  return false;
}

}  // namespace brelm::protocol::history
