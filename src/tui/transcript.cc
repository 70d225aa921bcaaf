/*
 * Builds the list of chat items from a session's JSON events, by three paths: a snapshot replays
 * recent records, live events follow in sequence, and pages of older records go in front. Tool
 * calls and their results are separate events, so an index by call id leads from a result to its
 * item, and a result whose call is not there waits as an orphan for an older page. Echoes and
 * local errors enter beside the events and leave the sequence numbers alone. Changes raise a
 * shared revision, which is stamped on the items they add.
 */
#include "tui/transcript.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "tui/internal/lenient.h"

namespace brelm::tui {

namespace {

using lenient::event_of;
using lenient::member;
using lenient::string_member;
using lenient::tag_member;

// A non-negative integer "seq", else 0.
uint64_t read_seq(const json::Value& event) {
  const json::Value* s = event.find("seq");
  return s && s->is_u64() ? s->as_u64() : 0;
}

// An integer "time", else 0.
int64_t read_time(const json::Value& event) {
  const json::Value* t = event.find("time");
  if (!t) return 0;
  if (t->is_i64()) return t->as_i64();
  // Values past the signed range are held at its maximum, since a plain cast could turn them
  // negative.
  if (t->is_u64()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(t->as_u64(), std::numeric_limits<int64_t>::max()));
  }
  return 0;
}

// Tool-call arguments as text: a string as it is, any other value in its
// compact form, nothing as the empty text.
std::string arguments_text(const json::Value* data) {
  const json::Value* a = member(data, "arguments");
  if (!a) return {};
  if (const std::string* s = a->if_string()) return *s;
  return a->dump();
}

struct AssistantParts {
  std::string text;
  std::vector<std::string> reasoning;
};

// Text blocks are joined by newlines into one text ("a" and "b" give "a\nb"), while reasoning
// keeps one entry per block. Content that is missing or no array leaves both empty, and the
// callers then make no item.
AssistantParts assistant_parts(const json::Value* message) {
  AssistantParts out;
  const json::Value* content = member(message, "content");
  const json::Array* blocks = content ? content->if_array() : nullptr;
  if (!blocks) return out;
  for (const json::Value& block : *blocks) {
    const std::string_view type = tag_member(&block, "type");
    if (type == "text") {
      if (const std::string* t = string_member(&block, "text")) {
        if (!out.text.empty()) out.text += '\n';
        out.text += *t;
      }
    } else if (type == "thinking" || type == "reasoning") {
      // The first of these members present gives the text, if a string.
      for (std::string_view key : {"reasoning", "text", "thinking"}) {
        // The search ends at the first member present even when it is no string: a block with a
        // number under "reasoning" and a string under "text" gives nothing.
        if (const json::Value* r = block.find(key)) {
          if (const std::string* s = r->if_string()) out.reasoning.push_back(*s);
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::string> model_of(const json::Value* message) {
  const std::string* m = string_member(message, "model");
  return m ? std::optional<std::string>(*m) : std::nullopt;
}

std::optional<uint64_t> count_member(const json::Value* data, std::string_view key) {
  const json::Value* v = member(data, key);
  return v && v->is_u64() ? std::optional<uint64_t>(v->as_u64()) : std::nullopt;
}

// A failed attempt's text: its message, with its code when the message
// does not hold it.
std::string attempt_failure(const json::Value* data) {
  // Message "overloaded" with code "529" gives "overloaded (529)", while "http 529" stays as it
  // is. Without a message the code stands alone, and with neither the text is empty, which
  // apply_turn_news drops.
  const std::string* message = string_member(data, "message");
  const std::string* code = string_member(data, "code");
  if (!message || message->empty()) return code ? *code : std::string();
  if (!code || code->empty() || message->find(*code) != std::string::npos) return *message;
  return *message + " (" + *code + ")";
}

// "http 500: retrying in 2 s (attempt 1 of 3)".
std::string retry_text(const json::Value* data) {
  // A delay of 2400 ms reads as 2 s and 2500 ms as 3 s; 300 ms would round to 0 and is raised to 1
  // s, so that "retrying now" is kept for a delay of zero or none.
  const std::string* failure = string_member(data, "failure");
  const uint64_t delay_ms = count_member(data, "delay_ms").value_or(0);
  std::string out = failure && !failure->empty() ? *failure + ": " : std::string("model call failed: ");
  // Whole seconds, to the nearest (the jitter's fraction is no news).
  out += delay_ms == 0 ? std::string("retrying now")
                       : "retrying in " + std::to_string(std::max<uint64_t>((delay_ms + 500) / 1000, 1)) + " s";
  if (const std::optional<uint64_t> retry = count_member(data, "retry")) {
    out += " (attempt " + std::to_string(*retry);
    if (const std::optional<uint64_t> max = count_member(data, "max_retries")) {
      out += " of " + std::to_string(*max);
    }
    out += ")";
  }
  return out;
}

}  // namespace

// The events about a turn's course, shared by live events and history pages: `add` decides where
// an item goes, the end of the list or the page being built. Types not named here add nothing. It
// reads and changes turn_errors, so a caller working on another turn must set that list aside
// first.
template <class Add>
void Transcript::apply_turn_news(std::string_view type, const json::Value* data, Add&& add) {
  // `plain`: the message the text was made of, which the turn's end may
  // repeat as it is.
  const auto failed = [&](std::string text, std::string_view plain = {}) {
    if (text.empty() || std::find(turn_errors.begin(), turn_errors.end(), text) != turn_errors.end()) {
      return;
    }
    // An attempt shown as "overloaded (529)" is remembered in that form and as the bare
    // "overloaded", so a turn-end whose error is "overloaded" adds no second item. The copy is
    // stored before the text is moved into the item.
    turn_errors.push_back(text);
    if (!plain.empty()) turn_errors.emplace_back(plain);
    add(ChatItem::Error{std::move(text)});
  };
  if (type == "turn-start") {
    // Errors are compared within one turn only: the same failure in the next turn is shown again.
    turn_errors.clear();
  } else if (type == "assistant-attempt") {
    const std::string* message = string_member(data, "message");
    failed(attempt_failure(data), message ? std::string_view(*message) : std::string_view());
  } else if (type == "llm-retry") {
    add(ChatItem::Retry{retry_text(data)});
  } else if (type == "turn-end") {
    // A turn can end with both an error and an interruption; the error item then comes first.
    if (const std::string* error = string_member(data, "error")) failed(*error);
    if (tag_member(data, "reason") == "interrupted") add(ChatItem::Interrupted{});
  }
}

std::string message_text(const json::Value* message) {
  std::string out;
  const json::Value* content = member(message, "content");
  const json::Array* blocks = content ? content->if_array() : nullptr;
  if (!blocks) return out;
  for (const json::Value& block : *blocks) {
    const std::string* text = string_member(&block, "text");
    if (tag_member(&block, "type") != "text" || !text) continue;
    if (!out.empty()) out += '\n';
    out += *text;
  }
  return out;
}

// The item takes the revision as it stands, so callers raise it before they append. Ids go on
// counting through clear() and a new snapshot, so a later item never gets the id of an earlier
// one.
ChatItem& Transcript::append(ChatItem::Value value) {
  items.push_back(ChatItem{next_item_id++, revision, std::move(value)});
  return items.back();
}

void Transcript::lower_oldest(uint64_t seq) {
  if (!oldest_seq || *oldest_seq > seq) oldest_seq = seq;
}

bool Transcript::apply_event(const json::Value& event, bool replay) {
  if (!event.is_object()) return false;
  const uint64_t seq = read_seq(event);
  // With last_seq at 7 a live event must be 8, while a replay takes 8 or 12 alike, since its
  // records may have gaps. A replayed event without a usable "seq" reads as 0 and is refused. A
  // refused event changes nothing, not even the revision.
  if (replay ? seq <= last_seq : seq != last_seq + 1) return false;
  const int64_t time = read_time(event);
  ++revision;
  const std::string_view type = tag_member(&event, "type");
  const json::Value* data = event.find("data");
  if (type == "tool-call") {
    const std::string* call_id = string_member(data, "call_id");
    const std::string* name = string_member(data, "name");
    if (call_id && name) {
      append(ChatItem::Tool{std::nullopt, *call_id, *name, arguments_text(data), std::nullopt,
                            ToolStatus::kRunning});
      call_times[*call_id] = time;
      // The position is that of the item just appended. Whatever moves items later has to correct
      // this index, as prepend_page and settle_echo do.
      call_index[*call_id] = items.size() - 1;
    }
  } else if (type == "tool-result") {
    apply_tool_result(data, time);
  } else if (type == "user-message") {
    const json::Value* message = member(data, "message");
    std::string text = message_text(message);
    if (message && message->is_object() && !message->find("source") && !text.empty()) {
      append(ChatItem::User{std::move(text)});
    }
  } else if (type == "assistant-message") {
    const json::Value* message = member(data, "message");
    AssistantParts parts = assistant_parts(message);
    if (!parts.text.empty() || !parts.reasoning.empty()) {
      append(ChatItem::Assistant{std::move(parts.text), std::move(parts.reasoning),
                                 model_of(message)});
    }
  } else if (!type.empty()) {
    apply_turn_news(type, data, [&](ChatItem::Value value) { append(std::move(value)); });
  }
  // Reached for unknown types and for events that made no item too: they use up their number, or
  // the next live event would be refused as a gap.
  last_seq = seq;
  lower_oldest(seq);
  return true;
}

// Finds the call's item through call_index and fills it in place, leaving its position and id as
// they were. A result without a call id is dropped, and only a boolean true in "is_error" counts
// as a failure.
void Transcript::apply_tool_result(const json::Value* data, int64_t time) {
  const std::string* call_id = string_member(data, "call_id");
  if (!call_id) return;
  const json::Value* result = member(data, "result");
  const std::string* rendered = string_member(result, "rendered");
  const json::Value* is_error = member(result, "is_error");
  std::string output = rendered ? *rendered : std::string();
  const bool failed = is_error && is_error->is_bool() && is_error->as_bool();

  std::optional<int64_t> duration;
  // A result without a time gets no duration. When the clock went back between the two events
  // (call at 5000, result at 4200) the duration is 0, not negative.
  if (auto t = call_times.find(*call_id); t != call_times.end() && time > 0) {
    duration = std::max<int64_t>(time - t->second, 0);
  }
  if (auto at = call_index.find(*call_id); at != call_index.end() && at->second < items.size()) {
    ChatItem& item = items[at->second];
    if (auto* tool = std::get_if<ChatItem::Tool>(&item.value)) {
      tool->output = std::move(output);
      tool->status = failed ? ToolStatus::kFailed : ToolStatus::kOk;
      tool->duration_ms = duration;
      // The item changed where it stands, so its own revision has to show it.
      item.revision = revision;
      return;
    }
  }
  // The call may be older than what is loaded; prepend_page looks here when it brings older calls.
  orphans.try_emplace(*call_id, OrphanToolResult{std::move(output), failed});
}

// Starts the list over and feeds the records through apply_event as a replay. last_seq must be 0
// before that, or records at or below the old number would be refused. After records 41 to 43 it
// stands at 43, and 44 is the next live event. Without records the transcript still counts as
// loaded, only empty.
void Transcript::apply_snapshot(const json::Value& snapshot) {
  items.clear();
  call_index.clear();
  call_times.clear();
  turn_errors.clear();
  last_seq = 0;
  // A snapshot brings only recent records: older pages must follow them.
  oldest_seq.reset();
  loaded = true;
  ++revision;
  const json::Value* records = snapshot.find("records");
  if (!records || !records->is_array()) return;
  for (const json::Value& record : records->as_array()) apply_event(event_of(record), true);
}

// Puts a page of older records before the items already there. The page is built apart in `fresh`,
// so indexes into `items` stay valid until the end, and last_seq is left alone, so live events go
// on from where they were. Returns the number of items added, which can be lower than the number
// of records.
std::size_t Transcript::prepend_page(const std::vector<json::Value>& records) {
  ++revision;
  std::vector<ChatItem> fresh;
  // The page's turns are older than the one running now.
  std::vector<std::string> current_turn_errors = std::move(turn_errors);
  turn_errors.clear();
  // Results whose calls are older than the pages seen so far; the page's
  // own such results become the orphans an older page answers.
  std::unordered_map<std::string, OrphanToolResult> later = std::move(orphans);
  orphans.clear();
  for (const json::Value& record : records) {
    const json::Value& event = event_of(record);
    if (!event.is_object()) continue;
    const uint64_t seq = read_seq(event);
    const int64_t time = read_time(event);
    const std::string_view type = tag_member(&event, "type");
    const json::Value* data = event.find("data");
    const auto add = [&](ChatItem::Value value) {
      fresh.push_back(ChatItem{next_item_id++, revision, std::move(value)});
    };
    if (type == "tool-call") {
      const std::string* call_id = string_member(data, "call_id");
      if (!call_id || call_id->empty()) continue;
      ChatItem::Tool tool{std::nullopt, *call_id, "tool", arguments_text(data), std::nullopt,
                          ToolStatus::kRunning};
      if (const std::string* name = string_member(data, "name")) tool.name = *name;
      add(std::move(tool));
      call_times[*call_id] = time;
    } else if (type == "tool-result") {
      const std::string* id = string_member(data, "call_id");
      const std::string call_id = id ? *id : std::string();
      const std::string* rendered = string_member(member(data, "result"), "rendered");
      std::string output = rendered ? *rendered : std::string();
      // The search runs backwards to reach the nearest call before the result: with one id used
      // for two calls in turn, each result goes to its own call. call_times holds the same call's
      // time, as a later call overwrites the entry.
      auto match = std::find_if(fresh.rbegin(), fresh.rend(), [&](const ChatItem& item) {
        const auto* tool = std::get_if<ChatItem::Tool>(&item.value);
        return tool && tool->call_id == call_id;
      });
      if (match != fresh.rend()) {
        auto& tool = std::get<ChatItem::Tool>(match->value);
        tool.output = std::move(output);
        tool.status = ToolStatus::kOk;  // history pages never mark a failure
        auto t = call_times.find(call_id);
        tool.duration_ms = time - (t != call_times.end() ? t->second : time);
      } else {
        orphans.try_emplace(call_id, OrphanToolResult{std::move(output), false});
      }
    } else if (type == "user-message") {
      // Messages the server injected (runtime and time context, the skill
      // catalogue) are no prompts of the user's, in a page as live.
      const json::Value* message = member(data, "message");
      std::string text = message_text(message);
      if (text.empty() || member(message, "source")) continue;
      add(ChatItem::User{std::move(text)});
    } else if (type == "assistant-message") {
      const json::Value* message = member(data, "message");
      AssistantParts parts = assistant_parts(message);
      if (parts.text.empty() && parts.reasoning.empty()) continue;
      add(ChatItem::Assistant{std::move(parts.text), std::move(parts.reasoning),
                              model_of(message)});
    } else if (!type.empty()) {
      apply_turn_news(type, data, add);
    }
    lower_oldest(seq);
  }

  // A result that came after the page answers the page's last call of its
  // id: models behind some routes use one id ("call_0") in every step.
  for (auto& [id, orphan] : later) {
    // By now the whole page is built, so the last call of this id is the one closest to the
    // result. No duration is set, because an orphan keeps no time.
    auto match = std::find_if(fresh.rbegin(), fresh.rend(), [&](const ChatItem& item) {
      const auto* tool = std::get_if<ChatItem::Tool>(&item.value);
      return tool && tool->call_id == id;
    });
    if (match == fresh.rend()) {
      orphans.insert_or_assign(id, std::move(orphan));  // a later result wins, as live
      continue;
    }
    auto& tool = std::get<ChatItem::Tool>(match->value);
    tool.output = std::move(orphan.output);
    tool.status = orphan.failed ? ToolStatus::kFailed : ToolStatus::kOk;
  }
  // The running turn gets its own errors back, so that its end is compared with them and not with
  // those of the page.
  turn_errors = std::move(current_turn_errors);
  const std::size_t n = fresh.size();
  // Positions are worked out before the insertion: the page's items take 0 to n - 1 and the old
  // ones move up by n, so a call at 2 is at 7 after a page of 5. The old items come second so that
  // their running call wins over one of the page with the same id.
  call_index.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const auto* tool = std::get_if<ChatItem::Tool>(&fresh[i].value);
    if (tool && tool->status == ToolStatus::kRunning) call_index[tool->call_id] = i;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* tool = std::get_if<ChatItem::Tool>(&items[i].value);
    if (tool && tool->status == ToolStatus::kRunning) call_index[tool->call_id] = i + n;
  }
  // Going backwards keeps the order: from A, B, C the front receives C, then B, then A.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) items.push_front(std::move(*it));
  return n;
}

void Transcript::push_echo(std::string text) {
  ++revision;
  append(ChatItem::Echo{std::move(text)});
}

// Removes each echo whose text equals the trimmed prompt. Without a match it returns before the
// revision is raised, so nothing looks changed.
void Transcript::settle_echo(std::string_view text) {
  // Echoes are stored trimmed; the prompt went out as typed.
  const std::string_view trimmed = base::trim_white_space(text);
  const auto is_settled = [&](const ChatItem& item) {
    const auto* echo = std::get_if<ChatItem::Echo>(&item.value);
    return echo && echo->text == trimmed;
  };
  if (std::none_of(items.begin(), items.end(), is_settled)) return;
  // Where each item stands once the echoes are gone: a removal shifts the
  // items after it, tool calls waiting for their results among them.
  std::vector<std::size_t> moved_to(items.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // For a tool, a matching echo and a second tool this gives 0, 1, 1: the second tool moves from
    // 2 to 1, and its call_index entry follows below. The removed echo's own entry is not used, as
    // call_index points at tool items.
    moved_to[i] = kept;
    if (is_settled(items[i])) continue;
    // Nothing is moved until the first gap, which also keeps an item from being moved onto itself.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  for (auto& [call_id, index] : call_index) {
    if (index < moved_to.size()) index = moved_to[index];
  }
  ++revision;
}

void Transcript::push_error(std::string text) {
  ++revision;
  append(ChatItem::Error{std::move(text)});
}

// Goes further than the reset in apply_snapshot: waiting orphans are dropped and the transcript
// counts as not loaded. The revision is raised and not reset, so the empty list differs from the
// states before it. With last_seq at 0, the next live event taken is number 1, unless a snapshot
// comes first.
void Transcript::clear() {
  items.clear();
  turn_errors.clear();
  call_index.clear();
  orphans.clear();
  call_times.clear();
  last_seq = 0;
  oldest_seq.reset();
  loaded = false;
  ++revision;
}

}  // namespace brelm::tui
