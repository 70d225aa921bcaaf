#include "derive/messages.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "derive/code_cell.h"

namespace brelm::derive {
namespace {

namespace sl = session_log;
using protocol::Message;
using protocol::Role;
using protocol::message::ContentBlock;

// A message of the conversation and the seq it sorts by. Messages from the
// records are borrowed and copied only once, into the result; the ones the
// derivation makes are owned by its arena.
struct Keyed {
  uint64_t key = 0;
  const Message* borrowed = nullptr;
  Message* owned = nullptr;

  const Message& message() const { return owned != nullptr ? *owned : *borrowed; }
};

void sort_by_key(std::vector<Keyed>& items) {
  auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  if (!std::is_sorted(items.begin(), items.end(), by_key)) {
    std::stable_sort(items.begin(), items.end(), by_key);
  }
}

Message interrupted_turn_notice() {
  Message m =
      Message::create(Role::kUser, {ContentBlock::text(std::string(kInterruptedTurnNotice))});
  m.source = protocol::source::MessageSource{protocol::source::TurnInterrupted{}};
  return m;
}

// What the repair reads of the records, gathered on first use: most
// derivations have nothing to repair.
class RecordedOutcomes {
 public:
  explicit RecordedOutcomes(Records records) : records_(records) {}

  // The last recorded result of the call, or nullptr.
  const protocol::ToolResultData* result(std::string_view call_id) {
    gather();
    auto it = results_.find(call_id);
    return it == results_.end() ? nullptr : it->second;
  }

  // The nested steps recorded for the cell that the call ran, or nullptr.
  const std::vector<NestedStep>* steps(std::string_view call_id) {
    gather();
    auto it = steps_.find(call_id);
    return it == steps_.end() ? nullptr : &it->second;
  }

 private:
  // Records in dead or compacted ranges count too: a result is a result.
  void gather() {
    if (gathered_) return;
    gathered_ = true;
    for (const sl::LogEntry& e : records_) {
      if (const auto* r = std::get_if<sl::ToolResult>(&e.kind)) {
        results_[r->result.tool_call_id] = &r->result;
      } else if (const auto* d = std::get_if<sl::CodeCellDispatch>(&e.kind)) {
        steps_[d->cell_id].push_back({d->tool_name, d->index, d->outcome});
      }
    }
  }

  Records records_;
  bool gathered_ = false;
  std::unordered_map<std::string_view, const protocol::ToolResultData*> results_;
  std::unordered_map<std::string_view, std::vector<NestedStep>> steps_;
};

// A user message with one result block per call id, in order.
Message repair_results_message(RecordedOutcomes& recorded,
                               const std::vector<std::string_view>& call_ids) {
  std::vector<ContentBlock> blocks;
  blocks.reserve(call_ids.size());
  for (std::string_view id : call_ids) {
    if (const protocol::ToolResultData* r = recorded.result(id)) {
      blocks.push_back(ContentBlock{*r});
      continue;
    }
    protocol::ToolResultData r;
    r.tool_call_id = std::string(id);
    r.is_error = true;
    r.rendered = std::string(kInterruptedToolCallText);
    if (const std::vector<NestedStep>* steps = recorded.steps(id)) {
      r.rendered += interrupted_steps_text(*steps);
    }
    blocks.push_back(ContentBlock{std::move(r)});
  }
  return Message::create(Role::kUser, std::move(blocks));
}

// Gives every tool call in `sorted` a result: an assistant message's calls
// must be answered by the next user message; the calls it leaves out get a
// synthetic results message just before it, and calls still open at the
// end get one after the last message. An assistant message with calls
// replaces the calls still open (those are dropped, unanswered); one
// without calls leaves them open.
std::vector<Keyed> repair_dangling_tool_calls(const std::vector<Keyed>& sorted, Records projected,
                                              std::deque<Message>& arena) {
  RecordedOutcomes recorded(projected);
  std::vector<Keyed> out;
  out.reserve(sorted.size() + 1);
  std::vector<std::string_view> pending;
  auto add_repair = [&](uint64_t key, const std::vector<std::string_view>& ids) {
    arena.push_back(repair_results_message(recorded, ids));
    out.push_back({key, nullptr, &arena.back()});
  };

  for (const Keyed& item : sorted) {
    const Message& m = item.message();
    if (m.role == Role::kAssistant) {
      std::vector<std::string_view> calls;
      for (const ContentBlock& b : m.content) {
        if (const auto* call = std::get_if<protocol::message::ToolCall>(&b.value)) {
          calls.push_back(call->id);
        }
      }
      if (!calls.empty()) pending = std::move(calls);
    } else if (m.role == Role::kUser && !pending.empty()) {
      std::vector<std::string_view> missing;
      for (std::string_view id : pending) {
        const bool answered =
            std::any_of(m.content.begin(), m.content.end(), [&](const ContentBlock& b) {
              const auto* r = std::get_if<protocol::ToolResultData>(&b.value);
              return r != nullptr && r->tool_call_id == id;
            });
        if (!answered) missing.push_back(id);
      }
      if (!missing.empty()) add_repair(item.key == 0 ? 0 : item.key - 1, missing);
      pending.clear();
    }
    out.push_back(item);
  }
  if (!pending.empty()) add_repair(out.empty() ? 0 : out.back().key, pending);
  sort_by_key(out);
  return out;
}

}  // namespace

std::vector<Message> project_messages(Records projected, Records all) {
  const std::vector<SeqRange> dead_ranges = rewind_dead_ranges(all);
  const SpanIndex dead(dead_ranges);

  std::vector<ResolvedSummarySpan> kept = resolve_summary_spans(projected);
  std::erase_if(kept, [&](const ResolvedSummarySpan& s) { return dead.contains(s.summary_seq); });
  std::vector<SeqRange> kept_ranges;
  kept_ranges.reserve(kept.size());
  for (const ResolvedSummarySpan& s : kept) kept_ranges.push_back(s.range);
  const SpanIndex compacted(kept_ranges);
  auto hidden = [&](uint64_t seq) { return dead.contains(seq) || compacted.contains(seq); };

  std::deque<Message> arena;
  std::vector<Keyed> items;
  size_t cursor = 0;  // into `kept`, which is in record order like the walk
  for (const sl::LogEntry& e : projected) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
      if (!hidden(e.seq)) items.push_back({e.seq, &m->message, nullptr});
    } else if (const auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) {
      // A summary inside a later compaction's span is replaced by that one.
      if (hidden(e.seq)) continue;
      while (cursor < kept.size() && kept[cursor].summary_seq < e.seq) ++cursor;
      // It sorts to where the records it replaces began.
      const uint64_t key = cursor < kept.size() && kept[cursor].summary_seq == e.seq
                               ? kept[cursor].range.first
                               : e.seq;
      items.push_back({key, &s->summary, nullptr});
    } else if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
      if (end->reason != "interrupted" || hidden(e.seq)) continue;
      arena.push_back(interrupted_turn_notice());
      items.push_back({e.seq, nullptr, &arena.back()});
    }
  }
  sort_by_key(items);

  std::vector<Keyed> repaired = repair_dangling_tool_calls(items, projected, arena);
  std::vector<Message> out;
  out.reserve(repaired.size());
  for (const Keyed& k : repaired) {
    if (k.owned != nullptr) {
      out.push_back(std::move(*k.owned));
    } else {
      out.push_back(*k.borrowed);
    }
  }
  return out;
}

std::vector<Message> derive_messages(Records records) { return project_messages(records, records); }

std::vector<Message> derive_completed_turn_messages(Records records) {
  for (size_t i = records.size(); i-- > 0;) {
    if (std::holds_alternative<sl::TurnEnd>(records[i].kind)) {
      return project_messages(records.first(i + 1), records);
    }
  }
  return {};
}

}  // namespace brelm::derive
