// The conversation of the followed session as the terminal UI shows it:
// an ordered list of chat items built from three sources, the live events
// of the follow stream, the records of a snapshot (sent when a session is
// followed or re-followed) and pages of older history.
//
// Events are history events as the server writes them ({"seq","time",
// "type","data"}), read leniently: a member of the wrong JSON kind counts
// as absent and the step that needed it is skipped. What is read:
//   "tool-call"          data.call_id, data.name (strings) and
//                        data.arguments (any JSON value; a string as it
//                        is, anything else written compactly)
//   "tool-result"        data.call_id and data.result: its "rendered"
//                        output and "is_error"
//   "user-message"       data.message: "content" text blocks; a message
//                        with a "source" (injected by the server) is not
//                        shown live
//   "assistant-message"  data.message: "content" text, "thinking" and
//                        "reasoning" blocks, "model"
//   "assistant-attempt"  data.message and data.code: a failed model call,
//                        shown as an error item
//   "llm-retry"          data.failure, data.retry, data.max_retries and
//                        data.delay_ms: a call tried again, shown as a
//                        retry item when it is scheduled
//   "turn-end"           data.error: the turn's failure, shown as an
//                        error item unless the turn showed that text
//                        already (a failed attempt reports it first);
//                        data.reason "interrupted": an interrupted item
// Live events apply strictly in order (seq = last_seq + 1); a snapshot's
// records in rising order. Tool results seen before their call wait as
// orphans until a history page brings the call (its last call of that id:
// some models use one id, "call_0", in every step).
//
// Every change grows `revision`, and every item carries a stable id and the
// revision of its own last change, so that a drawing can cache lines per
// item. Used only by the event loop's task; no locking.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/value.h"

namespace brelm::tui {

enum class ToolStatus : uint8_t { kRunning, kOk, kFailed };

struct ChatItem {
  // A prompt from the session's history or events.
  struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::string text;
    std::vector<std::string> reasoning;
    std::optional<std::string> model;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Tool {
    std::optional<int64_t> duration_ms;
    std::string call_id;
    std::string name;
    std::string arguments;  // JSON text
    std::optional<std::string> output;
    ToolStatus status = ToolStatus::kRunning;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  // A prompt just sent, shown until the server's record of it arrives.
  struct Echo {
    std::string text;
    friend bool operator==(const Echo&, const Echo&) = default;
  };
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  // A failed model call that is tried again ("http 500: retrying in 2 s
  // (attempt 1 of 3)").
  struct Retry {
    std::string text;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  // A turn the user interrupted: what came of it stops here.
  struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  using Value = std::variant<User, Assistant, Tool, Echo, Error, Retry, Interrupted>;

  uint64_t id = 0;        // unique within the transcript, never reused
  uint64_t revision = 0;  // the transcript's revision at the item's last change
  Value value;
  friend bool operator==(const ChatItem&, const ChatItem&) = default;
};

// A tool result that came before its call.
struct OrphanToolResult {
  std::string output;
  bool failed = false;
  friend bool operator==(const OrphanToolResult&, const OrphanToolResult&) = default;
};

class Transcript {
 public:
  // Applies one history event; `replay` for a snapshot's records, false
  // for live events. False when the event was not applied (not an object,
  // or its seq is out of order), and then nothing changed.
  bool apply_event(const json::Value& event, bool replay);
  // Rebuilds the items from a snapshot frame's "records" (each a history
  // event, bare or as the "event" member of the record). Orphans stay.
  void apply_snapshot(const json::Value& snapshot);
  // Puts the items of a page of older records (oldest first) in front of
  // the existing ones; returns how many. No sequence gate.
  std::size_t prepend_page(const std::vector<json::Value>& records);
  // The local echo of a prompt just sent, and its removal once the
  // server's user message arrives: every echo equal to `text` with its
  // surrounding white space removed goes.
  void push_echo(std::string text);
  void settle_echo(std::string_view text);
  void push_error(std::string text);
  // Forgets everything but the revision and the item ids used (a switch
  // to another session).
  void clear();

  std::optional<uint64_t> oldest_seq;  // lowest seq loaded: the anchor for older pages
  // Display order, oldest first; a deque, so that pages of older history
  // go in front without moving the items already there.
  std::deque<ChatItem> items;
  std::unordered_map<std::string, std::size_t> call_index;  // call id -> its tool item
  std::unordered_map<std::string, OrphanToolResult> orphans;
  std::unordered_map<std::string, int64_t> call_times;  // call id -> the call's "time"
  uint64_t last_seq = 0;                                 // of the last applied event
  uint64_t revision = 0;                                 // grows with every change
  bool loaded = false;  // a snapshot was applied since the last clear
  uint64_t next_item_id = 1;
  // The failures shown since the last turn started, so that the turn's
  // end does not repeat the failed attempt's text.
  std::vector<std::string> turn_errors;

  friend bool operator==(const Transcript&, const Transcript&) = default;

 private:
  ChatItem& append(ChatItem::Value value);
  void apply_tool_result(const json::Value* data, int64_t time);
  // A turn's start, a failed attempt, a retry or a turn's end: what it
  // adds, through `add`.
  template <class Add>
  void apply_turn_news(std::string_view type, const json::Value* data, Add&& add);
  void lower_oldest(uint64_t seq);
};

// The text of a message object: its "text" blocks joined with newlines.
std::string message_text(const json::Value* message);

}  // namespace brelm::tui
