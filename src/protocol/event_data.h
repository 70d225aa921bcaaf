// The session event of every live event, and the data builders that the
// history projection shares with it, so that a thing looks the same whether
// a client receives it live (follow streams, SDK `session.event`) or reads
// it back from the log.
//
// Every event maps to exactly one session event; nothing here fails. Types:
//   status, compaction start and end, rewinds      "request-context"
//   turn and step boundaries                        "turn-start" ...
//   deltas, usage, first token, server tools,
//   questions and approvals, assistant messages    "assistant-message"
//   a whole appended message                        by its role
//   a compaction summary                            "system-message",
//                                                   replacing its span
// and one type of their own for tool calls and results, retries, titles,
// deletions, queue, configuration, model and route-model changes, and code
// cells. Members written "or null" are always present; optional ones only
// when set. The JSON text is `write_history_event` of the result.
#pragma once

#include <cstdint>
#include <vector>

#include "json/value.h"
#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "protocol/session_event.h"

namespace brelm::protocol::history {

// The event as seen by clients. `seq` is the caller's running number;
// `time_ms` the moment of mapping in milliseconds since the Unix epoch
// (callers read their clock, so that the mapping stays a pure function).
// `ignorable` and `source_event_seqs` are never set; `surface_op` is
// "append" for appended messages and finished tool calls, "replace" over
// the summarised span for a compaction summary.
SessionEvent event_to_session_event(const event::Event& e, uint64_t seq, int64_t time_ms);

// A type with its `data` object.
struct EventData {
  SessionEventType type = SessionEventType::kAssistantMessage;
  json::Value data;
};

// A message appended at `turn` and `step`, by role:
//   user       "user-message"   {"message":{"content","request_id"?,"source"?}}
//   assistant  "assistant-message"
//              {"turn","step","message":{"content","model"?,"provider"?,
//               "reasoning_effort"?},"stream":[],"usage"?}
//   system, tool  "system-message"  {"turn","step","message":{"content"}}
EventData message_event_data(const message::Message& m, uint64_t turn, uint64_t step);

// The client-facing form of a message's content, block for block: tool
// call arguments and server tool inputs become compact JSON text; a tool
// result becomes one text block of its rendered text (`is_error` only when
// true); reasoning keeps only its text, an image loses its name, a file its
// path, a search hit its provider-opaque content.
std::vector<content::ContentBlock> content_to_wire_blocks(
    const std::vector<message::ContentBlock>& blocks);

// {"approval_request":{"approval_id","tool_name","arguments","source"?,"kept_place"?}}
json::Value approval_request_data(const event::ApprovalRequested& e);
// "code-cell-call": {"cell_id","index","tool_name","phase","outcome" or
// null,"duration_ms" or null}
EventData code_cell_tool_call_data(const event::CodeCellCallUpdated& e);
// "code-mode-notice": {"kind","message"}
EventData tool_mode_data(const event::CodeModeNotice& e);
// {"compaction":"start","span_start_seq","span_end_seq"}
json::Value compaction_started_data(const event::CompactionStarted& e);
// {"turn":0,"step":0,"message":{"content"}} of the summary message.
json::Value compaction_summary_data(const message::Message& summary);
// {"compaction":"end","freed_tokens","error"?}
json::Value compaction_ended_data(const event::CompactionEnded& e);
// {"rewind":true,"at_seq"}
json::Value rewind_data(const event::Rewound& e);

}  // namespace brelm::protocol::history
