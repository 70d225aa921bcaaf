/*
 * Changes to a session's records pass through accept_locked, which hands the encoded line to the
 * writer or the file first and then updates inner_, the tap, the record list and the index under
 * one exclusive hold of mu_. append() releases that lock before it runs the memory bounds, and a
 * tool-result prune there appends a record of its own, so the path re-enters itself. Code that
 * edits kept records in place must end with forget_derived_locked, because index_ and
 * conversation_ were built from the old contents. Where both locks are needed, mu_ is taken before
 * conversation_mu_. fold_entry and apply_prunes are free functions so that replay can rebuild the
 * same state.
 */
#include "persistence/session_log.h"

#include "derive/messages.h"
#include "derive/projections.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "async/oneshot.h"
#include "base/utf8.h"
#include "json/writer.h"
#include "log/log.h"
#include "persistence/log_writer.h"
#include "session_log/codec.h"

namespace brelm::persistence {

namespace sl = session_log;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "persistence";
// The memory bound's events are the session log's.
constexpr std::string_view kPruneTarget = "session_log::session_log";

// The byte counters are unsigned, so a plain subtraction below zero would wrap to a huge value and
// hold a counter above its high mark. Here 10 minus 58 gives 0.
uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The turn a record is fenced on, for the kinds that belong to a turn.
std::optional<uint64_t> fenced_turn(const LogEntryType& kind) {
  // Kinds that yield nullopt pass the fence whatever the current turn is. A CodeCellDispatch has a
  // turn as well but is not in the list, so a late one is still accepted.
  return std::visit(
      [](const auto& k) -> std::optional<uint64_t> {
        using K = std::decay_t<decltype(k)>;
        // The test is made at compile time, so k.turn has to exist on the listed kinds alone. A
        // new turn-bearing kind compiles without being added here and then goes unfenced.
        if constexpr (std::is_same_v<K, sl::Message> || std::is_same_v<K, sl::TurnStart> ||
                      std::is_same_v<K, sl::TurnEnd> || std::is_same_v<K, sl::StepStart> ||
                      std::is_same_v<K, sl::StepEnd> || std::is_same_v<K, sl::FirstToken> ||
                      std::is_same_v<K, sl::StreamEnd> || std::is_same_v<K, sl::ToolCall> ||
                      std::is_same_v<K, sl::ToolResult> || std::is_same_v<K, sl::Usage> ||
                      std::is_same_v<K, sl::StepError>) {
          return k.turn;
        } else {
          return std::nullopt;
        }
      },
      kind);
}

// Keeps the order in which paths were first granted and drops repeats, comparing the text exactly:
// two spellings of one file count as two grants.
void add_grant(std::vector<std::string>& grants, const std::string& path) {
  if (std::find(grants.begin(), grants.end(), path) == grants.end()) grants.push_back(path);
}

// A code cell's payload kept (absent and null both mean none).
bool holds_payload(const base::Boxed<json::Value>& v) { return v && !v->is_null(); }

// Encodes the whole value just to measure it, so the cost grows with the payload. A JSON null
// counts 0, not the 4 bytes of its text, which lets a trimmed cell measure 0.
uint64_t json_size(const base::Boxed<json::Value>& v) {
  return holds_payload(v) ? json::to_string(*v).size() : 0;
}

// Calls fn on every entry whose seq is `seq`: a binary search on a live
// log, a scan on a replayed one whose file was out of order.
template <class Entries, class Fn>
void for_each_with_seq(Entries& entries, bool sorted, uint64_t seq, Fn&& fn) {
  if (sorted) {
    // Several entries may share a seq; the range covers all of them, and fn runs on each.
    auto [lo, hi] = std::equal_range(
        entries.begin(), entries.end(), seq, [](const auto& a, const auto& b) {
          // equal_range calls the comparison with the seq on either side, so the integer argument
          // tells which order this call has.
          if constexpr (std::is_integral_v<std::decay_t<decltype(a)>>) {
            return a < b.seq;
          } else {
            return a.seq < b;
          }
        });
    for (auto it = lo; it != hi; ++it) fn(*it);
  } else {
    for (auto& e : entries)
      if (e.seq == seq) fn(e);
  }
}

// Equal neighbours count as sorted. This is a full pass over the list, so callers test once and
// reuse the answer for a whole batch of lookups.
bool sorted_by_seq(const std::vector<LogEntry>& entries) {
  return std::is_sorted(entries.begin(), entries.end(),
                        [](const LogEntry& a, const LogEntry& b) { return a.seq < b.seq; });
}

// The direct write of a log whose writer has gone.
base::Result<void, base::IoError> direct_append(FileOps& ops, const std::filesystem::path& path,
                                                std::string_view line) {
  auto tail = ops.tail(path);
  if (!tail) return base::Fail(std::move(tail).error());
  auto file = ops.open_append(path);
  if (!file) return base::Fail(std::move(file).error());
  size_t written = 0;
  // A file that stops in the middle of a line gets a newline first; otherwise the new record would
  // run on from the fragment and neither could be read as a line of its own. An empty file needs
  // none.
  if (tail->size > 0 && !tail->ends_with_newline) {
    if (auto r = write_all(ops, file->fd.get(), "\n", written); !r) return r;
  }
  return write_all(ops, file->fd.get(), line, written);
}

}  // namespace

// ---- derived state ---------------------------------------------------------------------

uint64_t code_cell_payload_size(const LogEntry& entry) {
  const auto* cell = std::get_if<sl::CodeCellDispatch>(&entry.kind);
  return cell ? json_size(cell->arguments) + json_size(cell->result) : 0;
}

// Touches just the derived fields: storing the entry and advancing next_seq stay with the caller.
// Kinds without a branch change nothing. A kind that sets lasting state needs its branch here, or
// the setting would be missing after appends and replay alike.
void fold_entry(SessionLogInner& inner, const LogEntry& entry, FoldMode mode) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, sl::TurnStart>) {
          // With turn_start 5 followed by 4, kReplay stays at 5, so the next start_turn gives 6
          // and does not reuse a number. The step is not reset here; start_turn does that once its
          // record is accepted.
          inner.current_turn =
              mode == FoldMode::kAppend ? k.turn : std::max(inner.current_turn, k.turn);
          inner.turn_open = true;
        } else if constexpr (std::is_same_v<K, sl::TurnEnd>) {
          inner.turn_open = false;
        } else if constexpr (std::is_same_v<K, sl::StepStart>) {
          inner.current_step =
              mode == FoldMode::kAppend ? k.step : std::max(inner.current_step, k.step);
        } else if constexpr (std::is_same_v<K, sl::SessionRename>) {
          inner.title = k.title;
        } else if constexpr (std::is_same_v<K, sl::SessionInit>) {
          inner.sandbox_mode = k.sandbox_mode;
          inner.approval_policy = k.approval_policy;
        } else if constexpr (std::is_same_v<K, sl::PlanMode>) {
          inner.plan_mode = k.active;
        } else if constexpr (std::is_same_v<K, sl::ToolMode>) {
          inner.tool_mode = k.mode;
        } else if constexpr (std::is_same_v<K, sl::ReadGrants>) {
          for (const std::string& p : k.paths) add_grant(inner.read_grants, p);
        } else if constexpr (std::is_same_v<K, sl::Message>) {
          // A file block grants read access only in a user message; one in a message of another
          // role adds no grant.
          const bool user = k.message.role == protocol::Role::kUser;
          // The sizes added here are what the prunes later subtract, so both sides must measure
          // the same text, or the counters drift from what is held.
          for (const auto& block : k.message.content) {
            if (const auto* f = std::get_if<protocol::message::FileRef>(&block.value)) {
              if (user) add_grant(inner.read_grants, f->path);
            } else if (const auto* r = std::get_if<protocol::message::ReasoningData>(&block.value)) {
              inner.reasoning_bytes += r->text.size();
            } else if (const auto* t = std::get_if<protocol::ToolResultData>(&block.value)) {
              inner.tool_result_bytes += t->rendered->size();
            }
          }
        } else if constexpr (std::is_same_v<K, sl::CodeCellDispatch>) {
          inner.code_cell_bytes += code_cell_payload_size(entry);
        }
      },
      entry.kind);
}

std::pair<uint64_t, uint64_t> apply_prunes(std::vector<LogEntry>& entries,
                                           const std::vector<sl::PruneRecord>& prunes) {
  uint64_t matched = 0, saved = 0;
  // Pruning changes text and leaves seqs alone, so this one test stays valid for the whole loop.
  const bool sorted = sorted_by_seq(entries);
  for (const sl::PruneRecord& p : prunes) {
    for_each_with_seq(entries, sorted, p.msg_seq, [&](LogEntry& e) {
      auto* m = std::get_if<sl::Message>(&e.kind);
      if (!m) return;
      for (auto& block : m->message.content) {
        auto* t = std::get_if<protocol::ToolResultData>(&block.value);
        if (!t || t->tool_call_id != p.tool_call_id) continue;
        // A 1000-byte result replaced by the 58-byte marker saves 942. A replacement as long as
        // the old text or longer saves 0 but still counts as matched, so applying the same prune
        // twice does not count its bytes twice.
        saved += sub_sat(t->rendered->size(), p.pruned_text.size());
        t->rendered = p.pruned_text;
        ++matched;
        // One prune replaces one block per message, even if a later block carries the same call
        // id.
        break;
      }
    });
  }
  return {matched, saved};
}

// ---- construction ----------------------------------------------------------------------

SessionLog::SessionLog(const base::Uuid& id, SessionLogInner inner, SessionLogOptions options)
    : id_(id), options_(std::move(options)), inner_(std::move(inner)) {
  // A replayed state arrives with records in it; indexing them here lets read_indexed find them
  // before the first append. No lock is needed, as nobody else can reach the object yet.
  index_.sync(inner_.entries);
}

std::shared_ptr<SessionLog> SessionLog::in_memory_with_id(const base::Uuid& id,
                                                          SessionLogOptions options) {
  SessionLogInner inner;
  // The clock has to be read before options is moved from on the next line.
  inner.created_at_ms = base::unix_millis(options.clock->now());
  return std::make_shared<SessionLog>(id, std::move(inner), std::move(options));
}

std::shared_ptr<SessionLog> SessionLog::from_state(const base::Uuid& id, SessionLogInner inner,
                                                   SessionLogOptions options) {
  return std::make_shared<SessionLog>(id, std::move(inner), std::move(options));
}

void SessionLog::set_tap(std::shared_ptr<EntryTap> tap) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old tap's destructor runs with mu_ already free and cannot deadlock on it.
  std::shared_ptr<EntryTap> old;
  std::unique_lock lock(mu_);
  old = std::exchange(inner_.tap, std::move(tap));
}

boost::asio::awaitable<void> SessionLog::written() {
  std::shared_ptr<LogWriter> writer;
  {
    // The copied pointer keeps the writer alive through the wait below, even if detach_file drops
    // the log's own reference meanwhile, and the lock is gone before the coroutine suspends.
    std::shared_lock lock(mu_);
    writer = inner_.writer;
  }
  // Without a writer every record was written by its append (or has no
  // file to go to).
  if (!writer) co_return;
  auto [tx, rx] = async::oneshot_channel<bool>();
  // Shared ownership makes the callback copyable. If the writer drops it uncalled, the last copy
  // destroys the sender, which ends the wait with no value.
  auto sender = std::make_shared<async::OneshotSender<bool>>(std::move(tx));
  writer->when_written([sender] { (void)sender->send(true); });
  // None when the writer went without writing: nothing more to wait for.
  std::optional<bool> done = co_await rx.recv();
  (void)done;
}

void SessionLog::release_idle_memory() {
  std::unique_lock lock(mu_);
  // A running turn appends again at once: its room is used.
  if (inner_.turn_open) return;
  // Shrinking may move the records to a new block, so pointers into the list do not survive it;
  // the exclusive lock keeps readers out meanwhile. The capacity test spares the call when there
  // is no spare room.
  if (inner_.entries.capacity() > inner_.entries.size()) inner_.entries.shrink_to_fit();
}

std::shared_ptr<LogWriter> SessionLog::detach_file() {
  std::unique_lock lock(mu_);
  // Path and writer must go together. With the writer gone but the path kept, accept_locked would
  // take its direct-write branch and go on writing to the file.
  inner_.log_path.reset();
  return std::exchange(inner_.writer, nullptr);
}

// ---- the append path -------------------------------------------------------------------

LogResult<uint64_t> SessionLog::accept_locked(LogEntryType kind, Fence fence) {
  if (fence == Fence::kOn) {
    // With the current turn at 4, a record of turn 3 is refused, while 4 and anything higher pass.
    if (auto turn = fenced_turn(kind); turn && *turn < inner_.current_turn) {
      BRELM_WARN(kTarget, "rejected a stale-turn append (turn-epoch fence, 2025-M5)",
                 {{"entry_turn", *turn}, {"current_turn", inner_.current_turn}});
      return base::Fail(LogError::stale_turn(*turn, inner_.current_turn));
    }
  }
  // The entry borrows next_seq without advancing it, so after a failed write the next record takes
  // the same number and the file shows no gap.
  LogEntry entry = LogEntry::create(inner_.next_seq, std::move(kind), options_.clock->now());
  bool handed_over = false;
  if (inner_.writer) {
    // Encoded into a buffer the log keeps: the writer copies the bytes.
    line_.clear();
    sl::append_log_entry(line_, entry);
    line_.push_back('\n');
    // A false result means the writer did not take the line, so the direct write below has to
    // store it. While the closed writer stays installed, each later record goes through both
    // attempts.
    handed_over = inner_.writer->send(line_);
    // Only a small buffer stays: a live session between turns would
    // otherwise hold its largest line (a tool's output) for good. Swapped
    // out: assigning an empty string would keep the buffer.
    if (line_.capacity() > (4u << 10)) std::string().swap(line_);
    if (!handed_over) {
      BRELM_ERROR(kTarget, "session log writer channel closed — entry falls back to sync write",
                  {{"seq", entry.seq}});
    }
  }
  if (!handed_over && inner_.log_path) {
    BRELM_WARN(kTarget, "session log sync write fallback — blocks the async runtime",
               {{"path", base::display_path(*inner_.log_path)}});
    // Encoded again because line_ may just have been swapped for an empty string above.
    std::string line = sl::write_log_entry(entry);
    line.push_back('\n');
    if (auto r = direct_append(*options_.ops, *inner_.log_path, line); !r) {
      // Not accepted: the sequence number and the derived state stay as
      // they were, so nothing takes effect that the file does not hold.
      return base::Fail(LogError::io(r.error()));
    }
  }
  // The seq is copied out, and the fold, the tap and the turn_end test run, before the entry is
  // moved into the list; after that move it must not be read.
  const uint64_t seq = entry.seq;
  ++inner_.next_seq;
  fold_entry(inner_, entry, FoldMode::kAppend);
  if (inner_.tap) inner_.tap->feed(entry);
  const bool turn_ended = std::holds_alternative<sl::TurnEnd>(entry.kind);
  inner_.entries.push_back(std::move(entry));
  index_.sync(inner_.entries);
  if (turn_ended) {
    // The kept conversation serves a running turn's steps; between turns
    // it would hold every message a second time. The line buffer goes too.
    std::string().swap(line_);
    // mu_ is already held here, the same order as in derive_messages, so the two cannot deadlock.
    std::lock_guard conversation_lock(conversation_mu_);
    conversation_.reset();
  }
  return seq;
}

LogResult<uint64_t> SessionLog::append_best_effort(LogEntryType kind) {
  std::unique_lock lock(mu_);
  return accept_locked(std::move(kind), Fence::kOn);
}

asio::awaitable<LogResult<uint64_t>> SessionLog::append(LogEntryType kind) {
  auto seq = append_best_effort(std::move(kind));
  // The write lock was released when append_best_effort returned, so nothing is held across this
  // wait. A record that was refused skips the bounds.
  if (seq) co_await bound_memory();
  co_return seq;
}

asio::awaitable<LogResult<uint64_t>> SessionLog::start_turn() {
  // Choosing the number and accepting the record share one hold of the lock, so two callers at
  // once get different turns, such as 3 and 4 after turn 2. The fence would have nothing to catch.
  std::unique_lock lock(mu_);
  const uint64_t turn = inner_.current_turn + 1;
  auto r = accept_locked(sl::TurnStart{turn}, Fence::kOff);
  if (!r) co_return base::Fail(std::move(r).error());
  // Runs after the record is accepted, so a failed write leaves both the old turn and the old step
  // in place.
  inner_.current_step = 0;
  co_return turn;
}

asio::awaitable<LogResult<uint64_t>> SessionLog::start_step() {
  std::unique_lock lock(mu_);
  // The fold stores the new step, so no assignment follows. The first step after start_turn is 1.
  const uint64_t step = inner_.current_step + 1;
  auto r = accept_locked(sl::StepStart{inner_.current_turn, step}, Fence::kOff);
  if (!r) co_return base::Fail(std::move(r).error());
  co_return step;
}

asio::awaitable<LogResult<uint64_t>> SessionLog::append_message(protocol::Message m) {
  // The counters are read before the append takes the write lock: a turn
  // started in between makes the record stale, and the fence refuses it.
  const uint64_t turn = current_turn(), step = current_step();
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  LogEntryType kind = sl::Message{turn, step, std::move(m)};
  co_return co_await append(std::move(kind));
}

asio::awaitable<LogResult<uint64_t>> SessionLog::end_turn(std::string reason) {
  // The fence applies here: if another turn starts between reading the number and the append, this
  // record is refused and the newer turn stays open.
  LogEntryType kind = sl::TurnEnd{current_turn(), std::move(reason)};
  co_return co_await append(std::move(kind));
}

asio::awaitable<LogResult<uint64_t>> SessionLog::end_step() {
  const uint64_t turn = current_turn(), step = current_step();
  // The two empty fields are those that end_step_completing fills in.
  LogEntryType kind = sl::StepEnd{turn, step, std::nullopt, std::nullopt};
  co_return co_await append(std::move(kind));
}

asio::awaitable<LogResult<uint64_t>> SessionLog::end_step_completing(
    bool turn_completing, std::optional<std::string> finish_reason) {
  const uint64_t turn = current_turn(), step = current_step();
  LogEntryType kind = sl::StepEnd{turn, step, turn_completing, std::move(finish_reason)};
  co_return co_await append(std::move(kind));
}

// ---- reading -----------------------------------------------------------------------------

uint64_t SessionLog::current_turn() const {
  std::shared_lock lock(mu_);
  return inner_.current_turn;
}
uint64_t SessionLog::current_step() const {
  std::shared_lock lock(mu_);
  return inner_.current_step;
}
std::optional<uint64_t> SessionLog::seed_boundary_seq() const {
  std::shared_lock lock(mu_);
  for (const LogEntry& e : inner_.entries)
    if (std::holds_alternative<sl::SeedBoundary>(e.kind)) return e.seq;
  return std::nullopt;
}
std::vector<LogEntry> SessionLog::entries() const {
  std::shared_lock lock(mu_);
  return inner_.entries;
}
void SessionLog::read_entries(
    const std::function<void(const std::vector<LogEntry>&)>& visit) const {
  std::shared_lock lock(mu_);
  visit(inner_.entries);
}
void SessionLog::read_indexed(
    const std::function<void(const derive::IndexedRecords&)>& visit) const {
  std::shared_lock lock(mu_);
  visit(derive::IndexedRecords(inner_.entries, index_));
}
size_t SessionLog::len() const {
  std::shared_lock lock(mu_);
  return inner_.entries.size();
}
bool SessionLog::is_empty() const { return len() == 0; }
std::optional<std::string> SessionLog::title() const {
  std::shared_lock lock(mu_);
  return inner_.title;
}
std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
SessionLog::effective_security() const {
  std::shared_lock lock(mu_);
  return {inner_.sandbox_mode, inner_.approval_policy};
}
std::optional<bool> SessionLog::effective_plan_mode() const {
  std::shared_lock lock(mu_);
  return inner_.plan_mode;
}
std::vector<std::string> SessionLog::read_grants() const {
  std::shared_lock lock(mu_);
  return inner_.read_grants;
}
std::optional<config::ToolMode> SessionLog::effective_tool_mode() const {
  std::shared_lock lock(mu_);
  return inner_.tool_mode;
}
int64_t SessionLog::created_at() const {
  std::shared_lock lock(mu_);
  if (inner_.entries.empty()) return inner_.created_at_ms;
  const LogEntry& first = inner_.entries.front();
  // Records without a millisecond stamp fall back to their time in seconds: 1700000000 becomes
  // 1700000000000.
  return first.ts_ms.value_or(first.at * 1000);
}
SessionLog::Counters SessionLog::counters() const {
  std::shared_lock lock(mu_);
  return {inner_.tool_result_bytes, inner_.reasoning_bytes, inner_.code_cell_bytes};
}

EntryPage SessionLog::entries_paginated(std::optional<uint64_t> cursor, PageDirection direction,
                                        uint32_t limit) const {
  std::shared_lock lock(mu_);
  const std::vector<LogEntry>& all = inner_.entries;
  // Pointers select the page first, so only its own records are copied. They stay valid because
  // the read lock is held until the copies are made.
  std::vector<const LogEntry*> page;
  if (direction == PageDirection::kBackward) {
    // The newest `limit` records at or below the bound, newest first.
    const uint64_t bound = cursor.value_or(UINT64_MAX);
    for (auto it = all.rbegin(); it != all.rend() && page.size() < limit; ++it)
      if (it->seq <= bound) page.push_back(&*it);
  } else if (limit > 0) {
    // With cursor 2 and limit 2 on the same log, two records are skipped and the page is 3, 4;
    // has_more is true because of 5.
    size_t skip = 0;
    if (cursor)
      while (skip < all.size() && all[skip].seq <= *cursor) ++skip;
    for (size_t i = skip; i < all.size() && page.size() < limit; ++i) page.push_back(&all[i]);
  }
  EntryPage out;
  // An empty page reports no cursor and has_more false, and a limit of 0 ends here even when the
  // log has records.
  if (page.empty()) return out;
  const uint64_t last = page.back()->seq;
  out.next_cursor = last;
  // Looks at the whole list and not just the neighbouring record, since a replayed log may hold
  // its seqs out of order.
  out.has_more = std::any_of(all.begin(), all.end(), [&](const LogEntry& e) {
    return direction == PageDirection::kBackward ? e.seq < last : e.seq > last;
  });
  out.entries.reserve(page.size());
  for (const LogEntry* e : page) out.entries.push_back(*e);
  return out;
}

asio::awaitable<LogResult<std::shared_ptr<SessionLogStore>>> SessionLog::fork(
    std::optional<uint64_t> up_to) {
  // Works on a snapshot, so this log stays free for other callers while the appends below are
  // awaited.
  std::vector<LogEntry> copies = entries();
  auto forked = in_memory_with_id(base::Uuid::new_v4(), options_);
  for (LogEntry& e : copies) {
    if (up_to && e.seq > *up_to) continue;
    // append takes just the kind, so the new log numbers its records from 1 and stamps them with
    // the present time. The fence and the memory bounds apply to the copies too, and the first
    // refusal abandons the fork.
    auto r = co_await forked->append(std::move(e.kind));
    if (!r) co_return base::Fail(std::move(r).error());
  }
  co_return std::shared_ptr<SessionLogStore>(std::move(forked));
}

void SessionLog::rebase_file_refs(const FileRefMap& map) {
  const std::string id = id_.to_string();
  std::unique_lock lock(mu_);
  auto rebase = [&](protocol::Message& m) {
    for (auto& block : m.content) {
      auto* f = std::get_if<protocol::message::FileRef>(&block.value);
      if (!f) continue;
      // An empty answer leaves the path as it was. The map runs under the write lock, so it must
      // not call back into this log.
      if (auto p = map(id, f->receipt_id, f->path)) f->path = base::utf8_lossy(p->string());
    }
  };
  for (LogEntry& e : inner_.entries) {
    if (auto* m = std::get_if<sl::Message>(&e.kind)) rebase(m->message);
    else if (auto* s = std::get_if<sl::CompactionSummary>(&e.kind)) rebase(s->summary);
  }
  // The index and the kept conversation may still hold messages with the old paths.
  forget_derived_locked();
}

// ---- memory bounds ----------------------------------------------------------------------

asio::awaitable<LogResult<std::pair<uint64_t, uint64_t>>> SessionLog::prune_tool_results(
    std::vector<sl::PruneRecord> prunes) {
  std::pair<uint64_t, uint64_t> done;
  {
    // The texts are replaced and the counter lowered under one hold of the lock, which ends with
    // this block because the append below takes it again.
    std::unique_lock lock(mu_);
    done = apply_prunes(inner_.entries, prunes);
    if (done.first != 0) forget_derived_locked();
    inner_.tool_result_bytes = sub_sat(inner_.tool_result_bytes, done.second);
  }
  if (done.first == 0) co_return std::pair<uint64_t, uint64_t>{0, 0};
  // The record takes bytes first and count second, the reverse of the returned pair.
  LogEntryType kind = sl::CompactionPrune{done.second, done.first, std::move(prunes)};
  auto r = co_await append(std::move(kind));
  if (!r) co_return base::Fail(std::move(r).error());
  co_return done;
}

std::vector<sl::PruneRecord> SessionLog::pick_auto_prunes() const {
  // The plan is made under the read lock and applied later under the write lock, so it names
  // blocks by seq and call id; pointers could be stale by then.
  std::shared_lock lock(mu_);
  std::vector<sl::PruneRecord> plan;
  if (inner_.tool_result_bytes <= options_.bounds.tool_result_high) return plan;
  // The gap between the marks keeps pruning from running on every append. With the default marks,
  // a counter at 70 MiB gives an excess of 38 MiB, taken from the front of the log, so the oldest
  // results go first.
  uint64_t excess = inner_.tool_result_bytes - options_.bounds.tool_result_low;
  for (const LogEntry& e : inner_.entries) {
    if (excess == 0) break;
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (!m) continue;
    for (const auto& block : m->message.content) {
      if (excess == 0) break;
      const auto* t = std::get_if<protocol::ToolResultData>(&block.value);
      // A text no longer than the marker would free nothing. This also passes over results that
      // already hold the marker.
      if (!t || t->rendered->size() <= kToolResultPruneMarker.size()) continue;
      plan.push_back({e.seq, t->tool_call_id, std::string(kToolResultPruneMarker)});
      excess = sub_sat(excess, t->rendered->size() - kToolResultPruneMarker.size());
    }
  }
  return plan;
}

void SessionLog::trim_old_code_cell_payloads() {
  uint64_t trimmed = 0;
  {
    std::unique_lock lock(mu_);
    if (inner_.code_cell_bytes <= options_.bounds.code_cell_high) return;
    uint64_t excess = inner_.code_cell_bytes - options_.bounds.code_cell_low;
    uint64_t freed = 0;
    for (LogEntry& e : inner_.entries) {
      if (excess == 0) break;
      auto* c = std::get_if<sl::CodeCellDispatch>(&e.kind);
      // Cells of the current turn keep their payloads, so the counter can stay above its mark
      // while that turn holds most of the bytes.
      if (!c || c->turn >= inner_.current_turn) continue;
      // Measured before the resets below, after which the cell would count 0.
      const uint64_t size = code_cell_payload_size(e);
      if (size == 0) continue;
      if (holds_payload(c->arguments)) {
        c->arguments.reset();
        // The flag tells a reader of the record that arguments existed and were dropped, as
        // opposed to a cell that had none.
        c->args_truncated = true;
      }
      if (holds_payload(c->result)) {
        c->result.reset();
        c->result_truncated = true;
      }
      freed += size;
      ++trimmed;
      excess = sub_sat(excess, size);
    }
    inner_.code_cell_bytes = sub_sat(inner_.code_cell_bytes, freed);
    if (trimmed != 0) forget_derived_locked();
  }
  if (trimmed > 0)
    BRELM_DEBUG(kPruneTarget, "trimmed old code-cell dispatch payloads (S9)", {{"count", trimmed}});
}

void SessionLog::prune_old_reasoning_text() {
  struct Item {
    uint64_t seq;
    // Position in the message's content. The block is found again by it, so nothing may insert or
    // remove blocks between planning and replacing.
    size_t block;
  };
  std::vector<Item> plan;
  {
    std::shared_lock lock(mu_);
    if (inner_.reasoning_bytes <= options_.bounds.reasoning_high) return;
    uint64_t excess = inner_.reasoning_bytes - options_.bounds.reasoning_low;
    for (const LogEntry& e : inner_.entries) {
      if (excess == 0) break;
      const auto* m = std::get_if<sl::Message>(&e.kind);
      if (!m) continue;
      for (size_t i = 0; i < m->message.content.size() && excess > 0; ++i) {
        const auto* r = std::get_if<protocol::message::ReasoningData>(&m->message.content[i].value);
        if (!r || r->text.size() <= kReasoningPruneMarker.size()) continue;
        plan.push_back({e.seq, i});
        excess = sub_sat(excess, r->text.size() - kReasoningPruneMarker.size());
      }
    }
  }
  if (plan.empty()) return;
  uint64_t replaced = 0;
  {
    std::unique_lock lock(mu_);
    uint64_t removed = 0;
    const bool sorted = sorted_by_seq(inner_.entries);
    for (const Item& item : plan) {
      for_each_with_seq(inner_.entries, sorted, item.seq, [&](LogEntry& e) {
        auto* m = std::get_if<sl::Message>(&e.kind);
        // The lock was released after planning, so the entry is checked again before the position
        // is used.
        if (!m || item.block >= m->message.content.size()) return;
        auto* r = std::get_if<protocol::message::ReasoningData>(&m->message.content[item.block].value);
        if (!r) return;
        // If two callers planned the same block, the second finds the 61-byte marker there and
        // removes 0, so the counter is not lowered twice.
        removed += sub_sat(r->text.size(), kReasoningPruneMarker.size());
        r->text = std::string(kReasoningPruneMarker);
        ++replaced;
      });
    }
    inner_.reasoning_bytes = sub_sat(inner_.reasoning_bytes, removed);
    if (replaced != 0) forget_derived_locked();
  }
  BRELM_DEBUG(kPruneTarget, "auto-pruning old reasoning text to bound session memory (2025-M4)",
              {{"count", replaced}});
}

asio::awaitable<void> SessionLog::bound_memory() {
  // Tool results come first because their prune appends a record, which runs these bounds again
  // from inside that append. The two steps after it change memory alone and return at once when
  // their counters are within bounds.
  auto plan = pick_auto_prunes();
  if (!plan.empty()) {
    BRELM_DEBUG(kPruneTarget, "auto-pruning old tool results to bound session memory (S-K1)",
                {{"count", plan.size()}});
    auto r = co_await prune_tool_results(std::move(plan));
    if (!r) {
      BRELM_ERROR(kTarget,
                  "append: pruning old tool results failed — the record is kept, memory stays "
                  "above its bound",
                  {{"error", r.error().message}});
      co_return;
    }
  }
  trim_old_code_cell_payloads();
  prune_old_reasoning_text();
}

void SessionLogStore::read_indexed(
    const std::function<void(const derive::IndexedRecords&)>& visit) const {
  read_entries([&](const std::vector<LogEntry>& records) { visit(derive::IndexedRecords(records)); });
}

protocol::MessageList SessionLogStore::derive_messages() const {
  protocol::MessageList out;
  // The result leaves through the captured local, since read_entries returns nothing; it is
  // complete before the lock goes.
  read_entries([&](const std::vector<LogEntry>& records) {
    out = protocol::MessageList(derive::derive_messages(records));
  });
  return out;
}

protocol::MessageList SessionLog::derive_messages() const {
  std::shared_lock lock(mu_);
  // turn_open cannot change while mu_ is held, so a reader cannot refill the cache after
  // accept_locked has dropped it at the end of the turn.
  if (!inner_.turn_open) return protocol::MessageList(derive::derive_messages(inner_.entries));
  std::lock_guard conversation_lock(conversation_mu_);
  return conversation_.messages(inner_.entries);
}

void SessionLog::forget_derived_locked() {
  // The reset comes before the sync because records that were already indexed have changed, not
  // just new ones arrived.
  index_.reset();
  index_.sync(inner_.entries);
  std::lock_guard conversation_lock(conversation_mu_);
  conversation_.reset();
}

std::vector<protocol::Message> SessionLogStore::derive_completed_turn_messages() const {
  std::vector<protocol::Message> out;
  read_entries([&](const std::vector<LogEntry>& records) {
    out = derive::derive_completed_turn_messages(records);
  });
  return out;
}

json::Object SessionLogStore::derive_projections() const {
  json::Object out;
  read_entries([&](const std::vector<LogEntry>& records) { out = derive::derive_projections(records); });
  return out;
}

}  // namespace brelm::persistence
