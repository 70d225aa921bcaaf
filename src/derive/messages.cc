#include "derive/messages.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>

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
  uint64_t seq = 0;  // of the record it came from (0 for one the repair made)

  const Message& message() const { return owned != nullptr ? *owned : *borrowed; }
};

void sort_by_key(std::vector<Keyed>& items) {
  auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  if (!std::is_sorted(items.begin(), items.end(), by_key)) {
    std::stable_sort(items.begin(), items.end(), by_key);
  }
}

// After a turn that the user stopped, or that a later process closed (the
// one that ran it ended without closing it: the cause is not known).
Message interrupted_turn_notice(const sl::TurnEnd& end) {
  const std::string_view text = end.cut.value_or(false) ? kCutTurnNotice : kInterruptedTurnNotice;
  Message m = Message::create(Role::kUser, {ContentBlock::text(std::string(text))});
  m.source = protocol::source::MessageSource{protocol::source::TurnInterrupted{}};
  return m;
}

// A tool call the repair answers: its id, the seq of the message that made
// it, and how many calls of that id the message made before it. Models
// behind some routes number their calls per step ("call_0" in every step),
// so the id alone does not name a call.
struct CallSite {
  std::string id;
  uint64_t seq = 0;
  size_t nth = 0;
};

// What the repair reads of the records, gathered on first use: most
// derivations have nothing to repair.
//
// A result answers the latest call of its id before it in the log: what
// the log holds for a call is what stands between its message and the next
// message that calls that id again. So a call cut off by a crash is never
// handed the result of an earlier step's call of the same id. Records in
// dead or compacted ranges count too: a result is a result.
class RecordedOutcomes {
 public:
  explicit RecordedOutcomes(Records records) : records_(records) {}

  // The result the log holds for the call: its last `tool_result` record,
  // else a result block of a message; nullptr when there is none. When one
  // message calls an id more than once, its calls take the results of that
  // id in order.
  const protocol::ToolResultData* result(const CallSite& call) {
    const Answers* a = answers(call);
    if (a == nullptr) return nullptr;
    const size_t k = call.nth;
    if (k < a->records.size()) return k + 1 == a->calls ? a->records.back() : a->records[k];
    return k < a->blocks.size() ? a->blocks[k] : nullptr;
  }

  // The nested steps recorded for the cell that the call ran, or nullptr.
  const std::vector<NestedStep>* steps(const CallSite& call) {
    const Answers* a = answers(call);
    return a == nullptr || a->steps.empty() ? nullptr : &a->steps;
  }

 private:
  // What follows the calls of one id that one message made.
  struct Answers {
    size_t calls = 0;
    std::vector<const protocol::ToolResultData*> records;  // `tool_result` records
    std::vector<const protocol::ToolResultData*> blocks;   // result blocks of messages
    std::vector<NestedStep> steps;                         // a cell's nested steps
  };
  using CallKey = std::pair<std::string_view, uint64_t>;  // the id, the message's seq

  const Answers* answers(const CallSite& call) {
    gather();
    const auto it = by_call_.find(CallKey{call.id, call.seq});
    return it == by_call_.end() ? nullptr : &it->second;
  }

  void gather() {
    if (gathered_) return;
    gathered_ = true;
    // By id: the answers of its latest call so far.
    std::unordered_map<std::string_view, Answers*> latest;
    auto of = [&](std::string_view id) {
      const auto it = latest.find(id);
      return it == latest.end() ? nullptr : it->second;
    };
    for (const sl::LogEntry& e : records_) {
      if (const auto* r = std::get_if<sl::ToolResult>(&e.kind)) {
        if (Answers* a = of(r->result.tool_call_id)) a->records.push_back(&r->result);
      } else if (const auto* d = std::get_if<sl::CodeCellDispatch>(&e.kind)) {
        if (Answers* a = of(d->cell_id)) a->steps.push_back({d->tool_name, d->index, d->outcome});
      } else if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
        for (const ContentBlock& b : m->message.content) {
          if (const auto* c = std::get_if<protocol::message::ToolCall>(&b.value)) {
            Answers& a = by_call_[CallKey{c->id, e.seq}];
            ++a.calls;
            latest[c->id] = &a;
          } else if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
            if (Answers* a = of(r->tool_call_id)) a->blocks.push_back(r);
          }
        }
      }
    }
  }

  Records records_;
  bool gathered_ = false;
  std::map<CallKey, Answers> by_call_;
};

// One result block per call, in order: the result the log holds for it,
// else the interrupted text (and the steps its cell had run).
std::vector<ContentBlock> repair_blocks(RecordedOutcomes& recorded,
                                        const std::vector<CallSite>& calls) {
  std::vector<ContentBlock> blocks;
  blocks.reserve(calls.size());
  for (const CallSite& call : calls) {
    if (const protocol::ToolResultData* r = recorded.result(call)) {
      blocks.push_back(ContentBlock{*r});
      continue;
    }
    protocol::ToolResultData r;
    r.tool_call_id = call.id;
    r.is_error = true;
    std::string text(kInterruptedToolCallText);
    if (const std::vector<NestedStep>* steps = recorded.steps(call)) {
      text += interrupted_steps_text(*steps);
    }
    r.rendered = std::move(text);
    blocks.push_back(ContentBlock{std::move(r)});
  }
  return blocks;
}

// A user message with one result block per call, in order.
Message repair_results_message(RecordedOutcomes& recorded, const std::vector<CallSite>& calls) {
  return Message::create(Role::kUser, repair_blocks(recorded, calls));
}

const protocol::ToolResultData* result_of(const ContentBlock& b) {
  return std::get_if<protocol::ToolResultData>(&b.value);
}

bool holds_result(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const ContentBlock& b) { return result_of(b) != nullptr; });
}

// Gives every tool call its result right after the assistant message that
// made it, whatever the log holds, so that every provider takes the order:
// the chat-completions API refuses a call whose results do not follow it
// at once (a system message in between, as a resumed session's new prompt
// is), and the messages API wants the results at the head of the next user
// message. Fed the conversation in order:
//  - after an assistant message with calls, the next message must answer
//    them. A user (or tool) message that answers some of them gets the
//    rest added after its own results; one that answers none, and any
//    other message, gets a results message put just before it. Calls
//    still open at the end get one after the last message (finish).
//  - a result that answers no call open at its place (the call was already
//    answered, or never made) is left out, and so is a message left empty.
// A result put in by the repair is the one the log holds for the call
// (its tool_result record, else a result block further on), else the
// interrupted text.
}  // namespace

namespace detail {
class CallRepair {
 public:
  // What feeding one message gives.
  struct Fed {
    std::optional<Message> before;    // a results message to put just before it
    std::optional<Message> replaced;  // what stands in its place
    bool dropped = false;             // it is left out: it held only stray results
  };

  // `seq` is the seq of the record that holds `m`.
  Fed feed(const Message& m, uint64_t seq, RecordedOutcomes& recorded) {
    Fed out;
    if (m.role != Role::kUser && m.role != Role::kTool) {
      if (!pending_.empty()) {
        out.before = repair_results_message(recorded, pending_);
        note_repaired(pending_);
        pending_.clear();
      }
      if (m.role == Role::kAssistant) {
        for (const ContentBlock& b : m.content) {
          if (const auto* call = std::get_if<protocol::message::ToolCall>(&b.value)) {
            const size_t nth = static_cast<size_t>(std::count_if(
                pending_.begin(), pending_.end(), [&](const CallSite& p) { return p.id == call->id; }));
            pending_.push_back(CallSite{call->id, seq, nth});
          }
        }
      }
      return out;
    }
    if (pending_.empty() && !holds_result(m)) return out;

    auto is_pending = [&](std::string_view id) {
      return std::any_of(pending_.begin(), pending_.end(),
                         [&](const CallSite& p) { return p.id == id; });
    };
    std::vector<CallSite> missing;
    size_t answered = 0;
    for (const CallSite& call : pending_) {
      const bool in_m = std::any_of(m.content.begin(), m.content.end(), [&](const ContentBlock& b) {
        const auto* r = result_of(b);
        return r != nullptr && r->tool_call_id == call.id;
      });
      if (in_m) {
        ++answered;
      } else {
        missing.push_back(call);
      }
    }
    // Its own results for open calls (each once), in its order; then the
    // rest of its blocks.
    std::vector<ContentBlock> results;
    std::vector<ContentBlock> others;
    std::vector<std::string_view> taken;
    bool changed = false;
    bool past_results = false;
    for (const ContentBlock& b : m.content) {
      const auto* r = result_of(b);
      if (r == nullptr) {
        others.push_back(b);
        past_results = true;
        continue;
      }
      const bool wanted = is_pending(r->tool_call_id) &&
                          std::find(taken.begin(), taken.end(), r->tool_call_id) == taken.end();
      if (!wanted || past_results) changed = true;
      if (!wanted) continue;
      taken.push_back(r->tool_call_id);
      results.push_back(b);
    }
    if (answered == 0 && !missing.empty()) {
      out.before = repair_results_message(recorded, missing);
      note_repaired(missing);
    } else if (!missing.empty()) {
      std::vector<ContentBlock> added = repair_blocks(recorded, missing);
      results.insert(results.end(), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
      note_repaired(missing);
      changed = true;
    }
    pending_.clear();
    if (!changed) return out;
    if (results.empty() && others.empty()) {
      out.dropped = true;
      return out;
    }
    Message copy = m;
    copy.content = std::move(results);
    copy.content.insert(copy.content.end(), std::make_move_iterator(others.begin()),
                        std::make_move_iterator(others.end()));
    out.replaced = std::move(copy);
    return out;
  }

  // The results message for the calls still open, if any.
  std::optional<Message> finish(RecordedOutcomes& recorded) const {
    if (pending_.empty()) return std::nullopt;
    return repair_results_message(recorded, pending_);
  }

  // Whether a result put in by the repair already answers `id`.
  bool repaired(std::string_view id) const {
    return std::find(repaired_.begin(), repaired_.end(), id) != repaired_.end();
  }

 private:
  void note_repaired(const std::vector<CallSite>& calls) {
    for (const CallSite& call : calls) repaired_.push_back(call.id);
  }

  std::vector<CallSite> pending_;
  std::vector<std::string> repaired_;
};
}  // namespace detail

namespace {
using detail::CallRepair;

// The conversation's messages before the repair, sorted, and the seq up to
// which a later record would be hidden by the rewinds and compactions seen.
struct Sorted {
  std::deque<Message> arena;
  std::vector<Keyed> items;
  uint64_t hidden_up_to = 0;
};

void sort_conversation(Records projected, Records all, Sorted& out) {
  const std::vector<SeqRange> dead_ranges = rewind_dead_ranges(all);
  const SpanIndex dead(dead_ranges);

  std::vector<ResolvedSummarySpan> kept = resolve_summary_spans(projected);
  std::erase_if(kept, [&](const ResolvedSummarySpan& s) { return dead.contains(s.summary_seq); });
  std::vector<SeqRange> kept_ranges;
  kept_ranges.reserve(kept.size());
  for (const ResolvedSummarySpan& s : kept) kept_ranges.push_back(s.range);
  const SpanIndex compacted(kept_ranges);
  auto hidden = [&](uint64_t seq) { return dead.contains(seq) || compacted.contains(seq); };
  for (const SeqRange& r : dead_ranges) out.hidden_up_to = std::max(out.hidden_up_to, r.last);
  for (const SeqRange& r : kept_ranges) out.hidden_up_to = std::max(out.hidden_up_to, r.last);

  size_t cursor = 0;  // into `kept`, which is in record order like the walk
  for (const sl::LogEntry& e : projected) {
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
      if (!hidden(e.seq)) out.items.push_back({e.seq, &m->message, nullptr, e.seq});
    } else if (const auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) {
      // A summary inside a later compaction's span is replaced by that one.
      if (hidden(e.seq)) continue;
      while (cursor < kept.size() && kept[cursor].summary_seq < e.seq) ++cursor;
      // It sorts to where the records it replaces began.
      const uint64_t key = cursor < kept.size() && kept[cursor].summary_seq == e.seq
                               ? kept[cursor].range.first
                               : e.seq;
      out.items.push_back({key, &s->summary, nullptr, e.seq});
    } else if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
      if (end->reason != "interrupted" || hidden(e.seq)) continue;
      out.arena.push_back(interrupted_turn_notice(*end));
      out.items.push_back({e.seq, nullptr, &out.arena.back(), e.seq});
    }
  }
  sort_by_key(out.items);
}

// Runs the repair over `sorted`, in order; the synthetic messages sort
// just before the message that needed them, the tail's after the last one.
std::vector<Keyed> repair_sorted(Sorted& sorted, RecordedOutcomes& recorded, CallRepair& repair,
                                 bool with_tail) {
  std::vector<Keyed> out;
  out.reserve(sorted.items.size() + 1);
  for (const Keyed& k : sorted.items) {
    CallRepair::Fed fed = repair.feed(k.message(), k.seq, recorded);
    if (fed.before) {
      sorted.arena.push_back(std::move(*fed.before));
      out.push_back({k.key == 0 ? 0 : k.key - 1, nullptr, &sorted.arena.back()});
    }
    if (fed.dropped) continue;
    if (fed.replaced) {
      sorted.arena.push_back(std::move(*fed.replaced));
      out.push_back({k.key, nullptr, &sorted.arena.back()});
      continue;
    }
    out.push_back(k);
  }
  if (with_tail) {
    if (std::optional<Message> made = repair.finish(recorded)) {
      sorted.arena.push_back(std::move(*made));
      out.push_back({out.empty() ? 0 : out.back().key, nullptr, &sorted.arena.back()});
    }
  }
  sort_by_key(out);
  return out;
}

// Takes the message out of the arena or copies it from the records.
Message take(const Keyed& k) { return k.owned != nullptr ? std::move(*k.owned) : *k.borrowed; }

}  // namespace

std::vector<Message> project_messages(Records projected, Records all) {
  Sorted sorted;
  sort_conversation(projected, all, sorted);
  RecordedOutcomes recorded(projected);
  CallRepair repair;
  const std::vector<Keyed> repaired = repair_sorted(sorted, recorded, repair, true);
  std::vector<Message> out;
  out.reserve(repaired.size());
  for (const Keyed& k : repaired) out.push_back(take(k));
  return out;
}

// ---- ConversationCache -----------------------------------------------------------------

void ConversationCache::rebuild(Records records) {
  Sorted sorted;
  sort_conversation(records, records, sorted);
  RecordedOutcomes recorded(records);
  auto repair = std::make_shared<CallRepair>();
  const std::vector<Keyed> repaired = repair_sorted(sorted, recorded, *repair, false);
  // Room to grow by half as much again (at least a short turn's worth):
  // a live session keeps the block between its turns.
  block_ = std::make_shared<protocol::MessageBlock>(std::max<size_t>(16, repaired.size() * 3 / 2));
  for (const Keyed& k : repaired) block_->append(take(k));
  repair_ = std::move(repair);
  hidden_up_to_ = sorted.hidden_up_to;
  last_key_ = repaired.empty() ? 0 : repaired.back().key;
  covered_ = records.size();
  valid_ = true;
}

// Whether the record may change the conversation in a way that appending
// cannot follow: it hides or replaces records, or carries an outcome a
// synthetic result already made reads.
bool ConversationCache::needs_rebuild(const session_log::LogEntry& e) const {
  if (e.seq <= last_key_ || e.seq <= hidden_up_to_) return true;
  return std::visit(
      [&](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, sl::Rewind> || std::is_same_v<T, sl::CompactionStart> ||
                      std::is_same_v<T, sl::CompactionSummary> ||
                      std::is_same_v<T, sl::CompactionEnd> ||
                      std::is_same_v<T, sl::CompactionPrune>) {
          return true;
        } else if constexpr (std::is_same_v<T, sl::ToolResult>) {
          return repair_->repaired(kind.result.tool_call_id);
        } else if constexpr (std::is_same_v<T, sl::Message>) {
          // A result the repair stood in for, arriving late, stands where
          // the call was.
          return std::any_of(kind.message.content.begin(), kind.message.content.end(),
                             [&](const ContentBlock& b) {
                               const auto* r = result_of(b);
                               return r != nullptr && repair_->repaired(r->tool_call_id);
                             });
        } else if constexpr (std::is_same_v<T, sl::CodeCellDispatch>) {
          return repair_->repaired(kind.cell_id);
        } else {
          return false;
        }
      },
      e.kind);
}

void ConversationCache::sync(Records records) {
  if (!valid_ || records.size() < covered_) {
    rebuild(records);
    return;
  }
  for (size_t i = covered_; i < records.size(); ++i) {
    const sl::LogEntry& e = records[i];
    if (needs_rebuild(e)) {
      rebuild(records);
      return;
    }
    const Message* next = nullptr;
    std::optional<Message> notice;
    if (const auto* m = std::get_if<sl::Message>(&e.kind)) {
      next = &m->message;
    } else if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
      if (end->reason == "interrupted") {
        notice = interrupted_turn_notice(*end);
        next = &*notice;
      }
    }
    if (next == nullptr) continue;
    RecordedOutcomes recorded(records.first(i + 1));
    CallRepair::Fed fed = repair_->feed(*next, e.seq, recorded);
    if (fed.before) append(std::move(*fed.before));
    if (fed.replaced) {
      append(std::move(*fed.replaced));
    } else if (!fed.dropped) {
      append(notice ? std::move(*notice) : *next);
    }
    last_key_ = e.seq;
  }
  covered_ = records.size();
}

void ConversationCache::append(Message m) {
  if (block_->full()) {
    // Lists handed out keep the old block; this one copies it once.
    auto bigger = std::make_shared<protocol::MessageBlock>(block_->capacity() * 2);
    for (size_t i = 0; i < block_->size(); ++i) bigger->append(block_->data()[i]);
    block_ = std::move(bigger);
  }
  block_->append(std::move(m));
}

protocol::MessageList ConversationCache::messages(Records records) {
  sync(records);
  protocol::MessageList out(block_, block_->size());
  RecordedOutcomes recorded(records);
  if (std::optional<Message> tail = repair_->finish(recorded)) out.push_back(std::move(*tail));
  return out;
}

void ConversationCache::reset() {
  valid_ = false;
  block_.reset();
  repair_.reset();
  covered_ = 0;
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
