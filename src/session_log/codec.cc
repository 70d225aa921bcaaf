#include "session_log/codec.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <optional>
#include <utility>

#include "json/tokenizer.h"
#include "json/writer.h"
#include "serde/serde.h"
#include "session_log/internal/line_source.h"

namespace brelm::session_log {

using internal::LineSource;
using serde::Fail;

// ---- writing ---------------------------------------------------------------------

void append_log_entry(std::string& out, const LogEntry& entry) {
  json::Writer w(out);
  serde::JsonSink sink(w);
  w.begin_object();
  w.key("seq");
  w.write_u64(entry.seq);
  w.key("type");
  w.write_string(entry_tag(entry.kind));
  // The kind's fields stand in the line's own object, between the tag and
  // the envelope's time.
  std::visit([&](const auto& kind) { serde::write_record_fields(sink, kind); }, entry.kind);
  w.key("at");
  w.write_i64(entry.at);
  if (entry.ts_ms) {
    w.key("ts_ms");
    w.write_i64(*entry.ts_ms);
  }
  if (entry.ignorable) {
    w.key("ignorable");
    w.write_bool(true);
  }
  w.end_object();
}

std::string write_log_entry(const LogEntry& entry) {
  std::string out;
  out.reserve(128);
  append_log_entry(out, entry);
  return out;
}

// ---- reading ---------------------------------------------------------------------

namespace {

// What the line reader needs of one kind: its key matcher, the reader of
// one field, and the first required field left missing.
struct KindOps {
  int (*match)(std::string_view key);
  serde::Status (*read)(int slot, LineSource& s, LogEntryType& kind);
  std::string_view (*key)(int slot);
  std::optional<std::string_view> (*missing)(uint32_t seen);
  void (*emplace)(LogEntryType& kind);
};

template <size_t I>
struct Ops {
  using K = std::variant_alternative_t<I, LogEntryType::Base>;
  using Slots = serde::FieldSlots<K, LineSource>;
  static_assert(Slots::kCount <= 32, "seen-field mask holds 32 fields");

  static int match(std::string_view key) {
    if constexpr (Slots::kCount == 0) {
      return -1;
    } else {
      return Slots::match(serde::Key{key, std::nullopt});
    }
  }
  static serde::Status read(int slot, LineSource& s, LogEntryType& kind) {
    if constexpr (Slots::kCount == 0) {
      return s.skip();
    } else {
      return Slots::table[static_cast<size_t>(slot)].read(s, std::get<I>(kind));
    }
  }
  static std::string_view key(int slot) {
    if constexpr (Slots::kCount == 0) {
      return {};
    } else {
      return Slots::table[static_cast<size_t>(slot)].key;
    }
  }
  static std::optional<std::string_view> missing(uint32_t seen) {
    if constexpr (Slots::kCount > 0) {
      for (size_t i = 0; i < Slots::kCount; ++i) {
        if ((seen & (1u << i)) == 0 && Slots::table[i].presence == serde::Presence::kRequired) {
          return Slots::table[i].key;
        }
      }
    }
    (void)seen;
    return std::nullopt;
  }
  static void emplace(LogEntryType& kind) { kind.template emplace<I>(); }
};

template <size_t... I>
constexpr std::array<KindOps, sizeof...(I)> make_ops(std::index_sequence<I...>) {
  return {KindOps{&Ops<I>::match, &Ops<I>::read, &Ops<I>::key, &Ops<I>::missing,
                  &Ops<I>::emplace}...};
}

constexpr auto kOps = make_ops(std::make_index_sequence<kKindCount>{});

inline bool is_key(std::string_view key, std::string_view name) {
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
}

// The kind a tag value names: a tag text, or the kind's number.
size_t kind_of_index(uint64_t index) {
  return index < kUnknownKind ? static_cast<size_t>(index) : kUnknownKind;
}

// How the reader knows the kind before meeting "type".
constexpr int kOnePass = -2;  // not yet: the first kind member restarts
constexpr int kNoKind = -1;   // the line has no usable "type"

// Finds the kind a line's first "type" member names, passing over every
// other value. Anything it cannot make sense of is left to the full read,
// which reports it in line order.
int find_kind(std::string_view line) {
  json::Tokenizer t(line);
  if (t.next() != json::Token::kBeginObject) return kNoKind;
  for (;;) {
    json::Token k = t.next();
    if (k != json::Token::kKey) return kNoKind;
    if (is_key(t.string(), "type")) {
      switch (t.peek()) {
        case json::Token::kString:
          return static_cast<int>(match_entry_type_tag(t.string()));
        case json::Token::kU64:
          return static_cast<int>(kind_of_index(t.u64()));
        default:
          return kNoKind;
      }
    }
    if (!t.skip_value()) return kNoKind;
  }
}

// Reads the line in one pass over its members. With `known` == kOnePass,
// a kind member that comes before "type" stops the pass with `restart` set;
// the caller then finds the kind first and reads again.
// With `skim`, the fields of a kind outside it are passed over and message
// blocks other than text ones too (read_log_entry_skimmed).
serde::Result<LogEntry> read_line(std::string_view line, int known, bool direct,
                                  bool& restart, const KindSet* skim = nullptr) {
  json::Tokenizer t(line);
  LineSource s(t, direct, /*text_blocks_only=*/skim != nullptr);
  auto first = s.peek();
  if (!first) return Fail(std::move(first).error());
  if (*first != serde::Kind::kMap) {
    return Fail(serde::invalid_type(s.found(), "struct LogEntry"));
  }
  if (auto st = s.enter_map(); !st) return Fail(std::move(st).error());

  LogEntry e;
  bool has_seq = false, has_at = false, has_ts = false, has_ignorable = false, has_type = false;
  int kind = known >= 0 ? known : kNoKind;
  if (kind >= 0) kOps[static_cast<size_t>(kind)].emplace(e.kind);
  uint32_t seen = 0;

  auto once = [](bool& flag, std::string_view name) -> serde::Status {
    if (flag) return Fail(serde::duplicate_field(name));
    flag = true;
    return {};
  };

  for (;;) {
    auto next = s.next_key(true);
    if (!next) return Fail(std::move(next).error());
    if (!*next) break;
    std::string_view key = (*next)->text;  // valid until the next read
    serde::Status st;
    if (is_key(key, "seq")) {
      if (!(st = once(has_seq, "seq"))) return Fail(std::move(st).error());
      st = serde::read(s, e.seq);
    } else if (is_key(key, "type")) {
      if (!(st = once(has_type, "type"))) return Fail(std::move(st).error());
      auto head = s.read_tag();
      if (!head) return Fail(std::move(head).error());
      if (known == kOnePass) {
        kind = static_cast<int>(head->form == serde::EnumHead::Form::kIndex
                                    ? kind_of_index(head->index)
                                    : match_entry_type_tag(head->name));
        kOps[static_cast<size_t>(kind)].emplace(e.kind);
      }
      continue;
    } else if (is_key(key, "at")) {
      if (!(st = once(has_at, "at"))) return Fail(std::move(st).error());
      st = serde::read(s, e.at);
    } else if (is_key(key, "ts_ms")) {
      if (!(st = once(has_ts, "ts_ms"))) return Fail(std::move(st).error());
      st = serde::read(s, e.ts_ms);
    } else if (is_key(key, "ignorable")) {
      if (!(st = once(has_ignorable, "ignorable"))) return Fail(std::move(st).error());
      st = serde::read(s, e.ignorable);
    } else if (kind < 0) {
      if (known == kOnePass) {
        restart = true;
        return Fail(serde::Error("restart"));
      }
      st = s.skip();  // no kind to give it to; "type" is missing or bad
    } else if (skim != nullptr && !skim->test(static_cast<size_t>(kind))) {
      st = s.skip();
    } else {
      const KindOps& ops = kOps[static_cast<size_t>(kind)];
      int slot = ops.match(key);
      if (slot < 0) {
        st = s.skip();
      } else {
        const uint32_t bit = 1u << slot;
        if (seen & bit) return Fail(serde::duplicate_field(ops.key(slot)));
        seen |= bit;
        st = ops.read(slot, s, e.kind);
      }
    }
    if (!st) return Fail(std::move(st).error());
  }
  if (auto st = s.finish(); !st) return Fail(std::move(st).error());

  if (!has_seq) return Fail(serde::missing_field("seq"));
  if (!has_type) return Fail(serde::missing_field("type"));
  const bool skimmed = skim != nullptr && !skim->test(static_cast<size_t>(kind));
  if (auto m = kOps[static_cast<size_t>(kind)].missing(seen); m && !skimmed) {
    return Fail(serde::missing_field(*m));
  }
  if (!has_at) return Fail(serde::missing_field("at"));
  return e;
}

}  // namespace

serde::Result<LogEntry> read_log_entry(std::string_view line) {
  // Lines written by this program name their kind second, right after
  // "seq", and are read in one pass. A line whose kind members come first
  // is read again once its kind is known, so that its faults are still
  // reported in the order in which they stand.
  //
  // The first read takes message blocks straight from the text; a line that
  // fails is read again the buffered way, whose error is the one reported.
  bool restart = false;
  auto r = read_line(line, kOnePass, /*direct=*/true, restart);
  if (r) return r;
  const int kind = restart ? find_kind(line) : kOnePass;
  restart = false;
  r = read_line(line, kind, /*direct=*/false, restart);
  if (!restart) return r;
  return read_line(line, find_kind(line), /*direct=*/false, restart);
}

namespace {

// A literal's length is known where it is taken, so that the comparison
// is a few instructions rather than a call: every line read takes several.
template <size_t N>
bool take(std::string_view& rest, const char (&literal)[N]) {
  constexpr size_t n = N - 1;
  if (rest.size() < n || std::memcmp(rest.data(), literal, n) != 0) return false;
  rest.remove_prefix(n);
  return true;
}

// A decimal integer as std::from_chars reads one (a '-' for a signed
// type, then digits; nothing read is a failure, and so is a value out of
// range), without its locale-free generality: every line holds several.
template <class Int>
bool take_number(std::string_view& rest, Int& out) {
  static_assert(sizeof(Int) == 8);
  const char* p = rest.data();
  const char* const end = p + rest.size();
  bool negative = false;
  if constexpr (std::is_signed_v<Int>) {
    if (p != end && *p == '-') {
      negative = true;
      ++p;
    }
  }
  using U = std::make_unsigned_t<Int>;
  const char* const digits = p;
  U value = 0;
  // Up to 18 digits cannot overflow 64 bits; only longer numbers check.
  const char* const unchecked = end - p > 18 ? p + 18 : end;
  for (; p != unchecked && *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<U>(*p - '0');
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    if (__builtin_mul_overflow(value, U{10}, &value) ||
        __builtin_add_overflow(value, static_cast<U>(*p - '0'), &value)) {
      return false;
    }
  }
  if (p == digits) return false;
  if constexpr (std::is_signed_v<Int>) {
    const U limit = static_cast<U>(std::numeric_limits<Int>::max()) + (negative ? 1u : 0u);
    if (value > limit) return false;
    out = negative ? static_cast<Int>(U{0} - value) : static_cast<Int>(value);
  } else {
    out = value;
  }
  rest.remove_prefix(static_cast<size_t>(p - rest.data()));
  return true;
}

// Takes `literal` off the end of `rest`.
template <size_t N>
bool take_back(std::string_view& rest, const char (&literal)[N]) {
  constexpr size_t n = N - 1;
  if (rest.size() < n || std::memcmp(rest.data() + rest.size() - n, literal, n) != 0) return false;
  rest.remove_suffix(n);
  return true;
}

// The text of a number at the end of `rest` as take_number reads one (a
// '-', then digits), taken off it.
bool take_back_number(std::string_view& rest, std::string_view& number) {
  size_t start = rest.size();
  while (start > 0 && rest[start - 1] >= '0' && rest[start - 1] <= '9') --start;
  if (start == rest.size()) return false;
  if (start > 0 && rest[start - 1] == '-') --start;
  number = rest.substr(start);
  rest.remove_suffix(number.size());
  return true;
}

// Up to the next '"', which is taken too.
bool take_text(std::string_view& rest, std::string_view& out) {
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return false;
  out = rest.substr(0, quote);
  rest.remove_prefix(quote + 1);
  return true;
}

// A line as this program writes it (see the layout in codec.h): its
// envelope and the text of the kind's fields; false for any other layout.
bool written_envelope(std::string_view line, LineEnvelope& e, std::string_view& fields) {
  std::string_view rest = line;
  std::string_view tag;
  if (!take(rest, "{\"seq\":") || !take_number(rest, e.seq) || !take(rest, ",\"type\":\"") ||
      !take_text(rest, tag)) {
    return false;
  }
  e.kind = match_entry_type_tag(tag);
  // The time is the last "at" member: the kind's fields come before it,
  // and a quote inside a string is escaped, so that no text can end there.
  // It is read from the line's end back, where it stands.
  if (!take_back(rest, "}")) return false;
  e.ignorable = take_back(rest, ",\"ignorable\":true");
  std::string_view at, ts;
  if (!take_back_number(rest, at)) return false;
  if (take_back(rest, ",\"ts_ms\":")) {
    ts = at;
    if (!take_back_number(rest, at)) return false;
  }
  if (!take_back(rest, ",\"at\":")) return false;
  fields = rest;
  if (!fields.empty()) {
    if (fields.front() != ',') return false;
    fields.remove_prefix(1);
  }
  if (!take_number(at, e.at) || !at.empty()) return false;
  if (!ts.empty()) {
    int64_t ms = 0;
    if (!take_number(ts, ms) || !ts.empty()) return false;
    e.ts_ms = ms;
  }
  return true;
}

// The role of a message, from its fields' text as this program writes it.
std::optional<protocol::Role> written_message_role(std::string_view fields, uint64_t& turn,
                                                   uint64_t& step) {
  std::string_view rest = fields, id, name;
  if (!take(rest, "\"turn\":") || !take_number(rest, turn) || !take(rest, ",\"step\":") ||
      !take_number(rest, step) || !take(rest, ",\"message\":{\"id\":\"") || !take_text(rest, id) ||
      !take(rest, ",\"role\":\"") || !take_text(rest, name)) {
    return std::nullopt;
  }
  if (name == "tool") return protocol::Role::kTool;
  if (name == "system") return protocol::Role::kSystem;
  if (name == "user") return protocol::Role::kUser;
  if (name == "assistant") return protocol::Role::kAssistant;
  return std::nullopt;
}

const size_t kMessageKind = match_entry_type_tag("message");
const size_t kTurnStartKind = match_entry_type_tag("turn_start");
const size_t kTurnEndKind = match_entry_type_tag("turn_end");
const size_t kRenameKind = match_entry_type_tag("session_rename");
const size_t kPlanModeKind = match_entry_type_tag("plan_mode");
const size_t kRewindKind = match_entry_type_tag("rewind");
const size_t kJobStartedKind = match_entry_type_tag("job_started");
const size_t kJobFinishedKind = match_entry_type_tag("job_finished");

// An unsigned JSON number as it stands in a line: digits, no leading zero.
bool take_json_u64(std::string_view& rest, uint64_t& out) {
  if (rest.size() > 1 && rest[0] == '0' && rest[1] >= '0' && rest[1] <= '9') return false;
  return take_number(rest, out);
}

// A JSON string at the front of `rest`, decoded.
bool take_string(std::string_view& rest, std::string& out) {
  json::Tokenizer t(rest);
  if (t.next() != json::Token::kString) return false;
  out = t.take_string();
  rest.remove_prefix(t.offset());
  return true;
}

// An enumeration written by its name, which is all of `rest`: the value
// of the variant the mapper writes under that name.
template <class E>
bool whole_enum_name(std::string_view rest, E& out) {
  std::string_view name;
  if (!take(rest, "\"") || !take_text(rest, name) || !rest.empty()) return false;
  const auto& variants = serde::Describe<E>::variants;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

bool is_written_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The next token is a key named `name`.
bool next_key_is(json::Tokenizer& t, std::string_view name) {
  return t.next() == json::Token::kKey && t.string() == name;
}

// The message object of a user's or an assistant's `message` record as
// this program writes it (id, role and content first, text blocks as
// {"type":"text","content":"..."}), read for a summary: its role and
// text blocks, every other block an empty reasoning block, checked as
// JSON but otherwise passed over, and so are the members after the
// content. False for anything else (another role, another layout, a user
// message that has a source, bad JSON): the caller then reads the line
// through, which decides.
bool skim_written_message(std::string_view object, protocol::Message& out) {
  using protocol::message::ContentBlock;
  // One level below the line's own object, as deep as it may go there.
  json::Tokenizer t(object, {.max_depth = json::kDefaultMaxDepth - 1});
  if (t.next() != json::Token::kBeginObject || !next_key_is(t, "id") ||
      t.next() != json::Token::kString || !is_written_uuid(t.string()) || !next_key_is(t, "role") ||
      t.next() != json::Token::kString) {
    return false;
  }
  if (t.string() == "user") {
    out.role = protocol::Role::kUser;
  } else if (t.string() == "assistant") {
    out.role = protocol::Role::kAssistant;
  } else {
    return false;
  }
  if (!next_key_is(t, "content") || t.next() != json::Token::kBeginArray) return false;
  for (;;) {
    const json::Token block = t.next();
    if (block == json::Token::kEndArray) break;
    if (block != json::Token::kBeginObject || !next_key_is(t, "type") ||
        t.next() != json::Token::kString) {
      return false;
    }
    if (t.string() == "text") {
      if (!next_key_is(t, "content") || t.next() != json::Token::kString) return false;
      ContentBlock text = ContentBlock::text(t.take_string());
      if (t.next() != json::Token::kEndObject) return false;
      out.content.push_back(std::move(text));
      continue;
    }
    for (json::Token k; (k = t.next()) != json::Token::kEndObject;) {
      if (k != json::Token::kKey || !t.skip_value()) return false;
    }
    out.content.emplace_back().value = protocol::message::ReasoningData{};
  }
  for (json::Token k; (k = t.next()) != json::Token::kEndObject;) {
    if (k != json::Token::kKey) return false;
    // A user's message with a source was injected, which a summary tells
    // apart: the whole read takes it.
    if (out.role == protocol::Role::kUser && t.string() == "source") return false;
    if (!t.skip_value()) return false;
  }
  return t.next() == json::Token::kEnd;
}

// The kinds a summary reads, but for session_init and queue_push (rare,
// and of many forms), from their fields' text as this program writes it;
// false for anything else.
bool skim_written_kind(size_t kind, std::string_view fields, LogEntryType& out) {
  std::string_view rest = fields;
  if (kind == kTurnStartKind) {
    TurnStart k;
    if (!take(rest, "\"turn\":") || !take_json_u64(rest, k.turn) || !rest.empty()) return false;
    out = k;
    return true;
  }
  if (kind == kTurnEndKind) {
    TurnEnd k;
    if (!take(rest, "\"turn\":") || !take_json_u64(rest, k.turn) || !take(rest, ",\"reason\":") ||
        !take_string(rest, k.reason) || !rest.empty()) {
      return false;
    }
    out = std::move(k);
    return true;
  }
  if (kind == kRenameKind) {
    SessionRename k;
    if (!take(rest, "\"title\":") || !take_string(rest, k.title)) return false;
    if (!rest.empty() && (!take(rest, ",\"source\":") || !whole_enum_name(rest, k.source))) return false;
    out = std::move(k);
    return true;
  }
  if (kind == kRewindKind) {
    Rewind k;
    if (!take(rest, "\"at_seq\":") || !take_json_u64(rest, k.at_seq) || !rest.empty()) return false;
    out = k;
    return true;
  }
  if (kind == kJobStartedKind) {
    JobStarted k;
    if (!take(rest, "\"job_id\":") || !take_string(rest, k.job_id) || !take(rest, ",\"kind\":") ||
        !take_string(rest, k.kind) || !take(rest, ",\"label\":") || !take_string(rest, k.label) ||
        !rest.empty()) {
      return false;
    }
    out = std::move(k);
    return true;
  }
  if (kind == kJobFinishedKind) {
    JobFinished k;
    if (!take(rest, "\"job_id\":") || !take_string(rest, k.job_id) || !take(rest, ",\"status\":") ||
        !whole_enum_name(rest, k.status)) {
      return false;
    }
    out = std::move(k);
    return true;
  }
  if (kind == kPlanModeKind) {
    PlanMode k;
    if (rest == "\"active\":true") {
      k.active = true;
    } else if (rest != "\"active\":false") {
      return false;
    }
    out = k;
    return true;
  }
  if (kind == kMessageKind) {
    Message k;
    if (!take(rest, "\"turn\":") || !take_json_u64(rest, k.turn) || !take(rest, ",\"step\":") ||
        !take_json_u64(rest, k.step) || !take(rest, ",\"message\":") ||
        !skim_written_message(rest, k.message)) {
      return false;
    }
    out = std::move(k);
    return true;
  }
  return false;
}

}  // namespace

std::optional<LineEnvelope> read_written_envelope(std::string_view line) {
  LineEnvelope e;
  if (!written_envelope(line, e, e.fields)) return std::nullopt;
  if (e.kind == kMessageKind) {
    uint64_t turn = 0, step = 0;
    e.message_role = written_message_role(e.fields, turn, step);
  }
  return e;
}

serde::Result<LogEntry> read_log_entry_skimmed(std::string_view line, const KindSet& kinds,
                                               const LineEnvelope* envelope) {
  // A line in this program's own layout whose fields are not wanted, or a
  // message whose blocks are not, is taken from its envelope alone.
  std::optional<LineEnvelope> read;
  if (envelope == nullptr && (read = read_written_envelope(line))) envelope = &*read;
  if (envelope != nullptr && envelope->kind != kUnknownKind) {
    const LineEnvelope& env = *envelope;
    LogEntry e;
    e.seq = env.seq;
    e.at = env.at;
    e.ts_ms = env.ts_ms;
    e.ignorable = env.ignorable;
    if (!kinds.test(env.kind)) {
      kOps[env.kind].emplace(e.kind);
      return e;
    }
    if (env.message_role == protocol::Role::kTool || env.message_role == protocol::Role::kSystem) {
      Message m;
      m.message.role = *env.message_role;
      std::string_view rest = env.fields;
      (void)(take(rest, "\"turn\":") && take_number(rest, m.turn) && take(rest, ",\"step\":") &&
             take_number(rest, m.step));
      e.kind = std::move(m);
      return e;
    }
    if (skim_written_kind(env.kind, env.fields, e.kind)) return e;
  }
  // As read_log_entry, the second read only for a line whose kind members
  // come before its "type".
  bool restart = false;
  auto r = read_line(line, kOnePass, /*direct=*/true, restart, &kinds);
  if (!restart) return r;
  restart = false;
  return read_line(line, find_kind(line), /*direct=*/true, restart, &kinds);
}

}  // namespace brelm::session_log
