// The behaviour records: one JSON line each, schema "behavior-trace/v3", in
// the behaviour sidecar and in the output of `brelm trace`.
//
// Six record types: "session_opened", "turn_started", "llm_step",
// "tool_call", "turn_ended" and "session_summary". A record is one flat
// object: the envelope (schema, type, id, when it happened and was written,
// session and root session ids, the device) followed by the body of its
// type (a session's header, a turn, a step, a tool call, a summary). The
// text is fixed byte for byte:
//   - compact, no white space; keys in the order of the compact trace's
//     types (compact_types.h), which is the order readers of the sidecar
//     expect;
//   - an optional value that is absent is left out with its key; so are
//     zero counts marked "omitted when 0" below, and empty lists other
//     than `tool_stats` and `tool_errors` (written as [] when empty);
//     `still_running` is written only as true; null never appears, except
//     inside `result_shape`, which is written as the JSON value it is;
//   - strings escaped as JSON requires: `"` and `\`, \b \f \n \r \t, other
//     bytes below 0x20 as \u00xx; everything else (0x7F, non-ASCII) as is;
//   - integers in decimal, negative ones with "-"; instants as `iso` text.
//
// `final_records` assembles a compact trace into its records, each one only
// once its subject is settled, with an id that later calls give it again:
// the sidecar appends the records whose ids it does not hold yet, so the
// first text made for an id is the one that stays.
//
// Pure functions; text grows in memory and no writer can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "protocol/client_identity.h"
#include "trace/compact_types.h"

namespace brelm::trace {

inline constexpr std::string_view kBehaviorLogSchema = "behavior-trace/v3";

// The common fields of every record; it borrows its texts from the caller.
struct RecordEnvelope {
  std::string_view log_schema = kBehaviorLogSchema;
  std::string_view record_type;
  std::string_view record_id;
  std::string_view occurred_at;
  std::string_view written_at;
  std::string_view session_id;
  std::string_view root_session_id;
  const protocol::ClientIdentity* device = nullptr;  // required
  std::optional<uint64_t> turn_number;  // "llm_step" and "tool_call"
  std::optional<uint64_t> step_number;  // "tool_call"
};

// The device object in full (installation id, os, cpu arch, product,
// version, deployment label: "session_opened") or short (installation id,
// version, deployment label: every other record).
enum class DeviceForm : uint8_t { kFull, kShort };

// Each writer appends one JSON object to `out`.
void write_envelope(std::string& out, const RecordEnvelope& envelope, DeviceForm device);
void write_session_opened_body(std::string& out, const TraceSession& session);
void write_turn_started_body(std::string& out, const TraceTurn& turn);
// `tool_calls` false: the step as an "llm_step" record shows it, without
// its calls (their count stays).
void write_step(std::string& out, const TraceStep& step, bool tool_calls = true);
void write_tool_call(std::string& out, const TraceToolCall& call);
void write_turn(std::string& out, const TraceTurn& turn);
void write_summary(std::string& out, const TraceSummary& summary);
void write_token_usage(std::string& out, const TraceTokenUsage& usage);

// The line of a record: the envelope's members, then the body's, in one
// object. None when either text is not an object ("{...}").
std::optional<std::string> join_record_json(std::string_view envelope, std::string_view body);

// One record of a `BehaviorRecords`: views into its text, valid until the
// list changes or goes.
struct BehaviorRecord {
  std::string_view line;  // without a line end
  // Where `line` holds the record's id (ids need no escaping).
  uint32_t id_at = 0;
  uint32_t id_size = 0;
  std::string_view record_id() const { return line.substr(id_at, id_size); }
};

class RecordsWriter;  // behavior_records.cc

// A list of records: their lines end to end in a few blocks of text, and
// where each lies. Tens of thousands of records take a few hundred blocks
// of memory, not one each, and the blocks are what a JSON-lines file
// appends as they are. The blocks are of a size the allocator keeps at
// hand (one large text would be mapped afresh, page by page, each time a
// list is made). A list filled again (final_records into it, or clear)
// keeps its blocks.
class BehaviorRecords {
 public:
  size_t size() const { return placed_.size(); }
  bool empty() const { return placed_.empty(); }
  BehaviorRecord operator[](size_t i) const {
    const Placed& p = placed_[i];
    return {std::string_view(blocks_[p.block]).substr(p.at, p.size), p.id_at, p.id_size};
  }

  class Iterator {
   public:
    using value_type = BehaviorRecord;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const BehaviorRecords* list, size_t i) : list_(list), i_(i) {}
    BehaviorRecord operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const BehaviorRecords* list_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, placed_.size()}; }

  // Every line, each followed by "\n", in order: the blocks one after the
  // other (some may be empty).
  std::span<const std::string> blocks() const { return {blocks_.data(), used_}; }
  // The same text in one piece.
  std::string text() const;
  // The length of that text.
  size_t text_size() const;

  // Adds a record whose id is `line`'s `id_size` bytes at `id_at`.
  void add(std::string_view line, size_t id_at, size_t id_size);
  // Leaves the list empty; its blocks stay for the next records.
  void clear();

  // The same lines and ids, however they are laid out in blocks.
  friend bool operator==(const BehaviorRecords& a, const BehaviorRecords& b);

 private:
  friend class RecordsWriter;
  struct Placed {
    uint32_t block = 0;
    uint32_t at = 0;  // in the block
    uint32_t size = 0;
    uint32_t id_at = 0;  // in the line
    uint32_t id_size = 0;
  };
  std::vector<std::string> blocks_;  // the first used_ hold the text
  size_t used_ = 0;
  std::vector<Placed> placed_;
};

// Tells whether the sidecar holds a record id already.
using AlreadyWritten = std::function<bool(std::string_view record_id)>;

// The records of `trace`, in the order a sidecar appends them:
// "session_opened" (when the log holds the session's start or a turn), then
// per turn "turn_started", each step's "llm_step" followed by its
// "tool_call" records, "turn_ended" and "session_summary". A record is
// made once its subject is settled: a step that is running, or the last
// step of a running turn, waits; so does a call that is running or whose
// job runs; a running turn gets neither an end nor a summary. Ids:
//   <sid>/opened/<opening>            <sid>/turn/<n>/started
//   <sid>/turn/<n>/step/<m>           <sid>/turn/<n>/step/<m>/tool_call/<k>
//   <sid>/turn/<n>/ended              <sid>/summary/after_turn/<n>
// `now` is the instant of the call (`written_at`, and `occurred_at` of the
// opened and summary records). The records whose id `written` holds are
// left out without their text being made: the list is the one that
// filtering the whole list would give. A turn marked `records_held` gives
// no record (the caller holds them all) and still counts in the summaries
// after it.
//
// `complete`, when given, receives the numbers of the turns that will
// never give another record: each of their records is in the list or held
// by `written` (or the turn is marked held), and none waits for its
// subject to settle. Once the list is stored, they are the caller's held
// turns (compact.h, HeldTurns).
BehaviorRecords final_records(const CompactTrace& trace, const base::Uuid& session_id,
                              uint32_t opening_number, int64_t now,
                              const AlreadyWritten& written = {},
                              std::vector<uint64_t>* complete = nullptr);

// The same, into `out` (emptied first, its memory reused): a caller that
// makes records again and again keeps one list.
void final_records(const CompactTrace& trace, const base::Uuid& session_id,
                   uint32_t opening_number, int64_t now, BehaviorRecords& out,
                   const AlreadyWritten& written = {}, std::vector<uint64_t>* complete = nullptr);

// The same records, each handed to `emit` as soon as it is made, in the
// same order; none is kept. The record's views hold until `emit` returns.
using RecordSink = std::function<void(const BehaviorRecord&)>;
void final_records(const CompactTrace& trace, const base::Uuid& session_id,
                   uint32_t opening_number, int64_t now, const RecordSink& emit);

}  // namespace brelm::trace
