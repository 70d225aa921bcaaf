#include "session_log/codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <optional>
#include <utility>

#include "json/tokenizer.h"
#include "json/writer.h"
#include "serde/serde.h"
#include "serde/written.h"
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

// A system prompt read back shares its bytes with the equal prompts other
// sessions hold (a server reopening many sessions of one workspace), as it
// did when it was logged.
serde::Result<LogEntry> with_shared_prompt(serde::Result<LogEntry> r) {
  if (!r) return r;
  if (auto* m = std::get_if<Message>(&r->kind); m && m->message.role == protocol::Role::kSystem) {
    for (protocol::message::ContentBlock& block : m->message.content) block.share_text();
  }
  return r;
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
  if (r) return with_shared_prompt(std::move(r));
  const int kind = restart ? find_kind(line) : kOnePass;
  restart = false;
  r = read_line(line, kind, /*direct=*/false, restart);
  if (!restart) return with_shared_prompt(std::move(r));
  return with_shared_prompt(read_line(line, find_kind(line), /*direct=*/false, restart));
}

namespace {

// Every line listed goes through these, so they are written to be inlined
// and to take few branches that depend on the text: a literal's length is
// known where it is taken, and numbers are read in one pass over their
// digits.

template <size_t N>
[[gnu::always_inline]] inline bool take(std::string_view& rest, const char (&literal)[N]) {
  constexpr size_t n = N - 1;
  if (rest.size() < n || __builtin_memcmp(rest.data(), literal, n) != 0) return false;
  rest.remove_prefix(n);
  return true;
}

template <size_t N>
[[gnu::always_inline]] inline bool take_back(std::string_view& rest, const char (&literal)[N]) {
  constexpr size_t n = N - 1;
  if (rest.size() < n || __builtin_memcmp(rest.data() + rest.size() - n, literal, n) != 0) return false;
  rest.remove_suffix(n);
  return true;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Numbers as the JSON reader reads integers (digits, no leading zero, a
// '-' for a signed one but no "-0", which is a float), of at most 18
// digits, which cannot overflow: a line with a longer one is not taken
// from its envelope but read through.
constexpr size_t kEnvelopeDigits = 18;

[[gnu::always_inline]] inline bool take_u64(std::string_view& rest, uint64_t& out) {
  const char* p = rest.data();
  const size_t limit = std::min(rest.size(), kEnvelopeDigits + 1);
  size_t n = 0;
  uint64_t v = 0;
  while (n < limit && is_digit(p[n])) v = v * 10 + static_cast<uint64_t>(p[n++] - '0');
  if (n == 0 || n > kEnvelopeDigits || (n > 1 && p[0] == '0')) return false;
  out = v;
  rest.remove_prefix(n);
  return true;
}

// The same number at the end of `rest`, taken off it.
[[gnu::always_inline]] inline bool take_back_i64(std::string_view& rest, int64_t& out) {
  static constexpr auto kPowers = [] {
    std::array<uint64_t, kEnvelopeDigits> p{};
    uint64_t v = 1;
    for (uint64_t& x : p) {
      x = v;
      v *= 10;
    }
    return p;
  }();
  const char* end = rest.data() + rest.size();
  const size_t limit = std::min(rest.size(), kEnvelopeDigits + 1);
  size_t n = 0;
  uint64_t v = 0;
  while (n < limit && is_digit(end[-1 - static_cast<ptrdiff_t>(n)])) {
    v += static_cast<uint64_t>(end[-1 - static_cast<ptrdiff_t>(n)] - '0') * kPowers[n < kEnvelopeDigits ? n : 0];
    ++n;
  }
  if (n == 0 || n > kEnvelopeDigits || (n > 1 && end[-static_cast<ptrdiff_t>(n)] == '0')) return false;
  rest.remove_suffix(n);
  if (!rest.empty() && rest.back() == '-') {
    if (v == 0) return false;
    rest.remove_suffix(1);
    out = -static_cast<int64_t>(v);
  } else {
    out = static_cast<int64_t>(v);
  }
  return true;
}

// Up to the next '"', which is taken too.
[[gnu::always_inline]] inline bool take_text(std::string_view& rest, std::string_view& out) {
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
  if (!take(rest, "{\"seq\":") || !take_u64(rest, e.seq) || !take(rest, ",\"type\":\"") ||
      !take_text(rest, tag)) {
    return false;
  }
  e.kind = match_entry_type_tag(tag);
  // The time is the last "at" member: the kind's fields come before it,
  // and a quote inside a string is escaped, so that no text can end there.
  // It is read from the line's end back, where it stands.
  if (!take_back(rest, "}")) return false;
  e.ignorable = take_back(rest, ",\"ignorable\":true");
  int64_t last = 0;
  if (!take_back_i64(rest, last)) return false;
  if (take_back(rest, ",\"ts_ms\":")) {
    e.ts_ms = last;
    if (!take_back_i64(rest, last)) return false;
  }
  if (!take_back(rest, ",\"at\":")) return false;
  e.at = last;
  fields = rest;
  if (!fields.empty()) {
    if (fields.front() != ',') return false;
    fields.remove_prefix(1);
  }
  return true;
}

// The role of a message, from its fields' text as this program writes it.
std::optional<protocol::Role> written_message_role(std::string_view fields) {
  std::string_view rest = fields, id, name;
  uint64_t turn = 0, step = 0;
  if (!take(rest, "\"turn\":") || !take_u64(rest, turn) || !take(rest, ",\"step\":") ||
      !take_u64(rest, step) || !take(rest, ",\"message\":{\"id\":\"")) {
    return std::nullopt;
  }
  // An id as written is 36 characters long.
  if (rest.size() > 36 && rest[36] == '"') {
    rest.remove_prefix(37);
  } else if (!take_text(rest, id)) {
    return std::nullopt;
  }
  if (!take(rest, ",\"role\":\"") || !take_text(rest, name)) return std::nullopt;
  switch (name.size()) {
    case 4:
      if (name == "tool") return protocol::Role::kTool;
      if (name == "user") return protocol::Role::kUser;
      return std::nullopt;
    case 6:
      if (name == "system") return protocol::Role::kSystem;
      return std::nullopt;
    case 9:
      if (name == "assistant") return protocol::Role::kAssistant;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

const size_t kMessageKind = match_entry_type_tag("message");

// What a summary passes over in the records it reads: of a message, the
// members beside its role, blocks, source and rpc_id (the model, the provider,
// usage and the like), and every block but the text ones, which stands
// as an empty reasoning block.
struct SummarySkim {
  template <class R>
  static constexpr bool passes_over(std::string_view key) {
    if constexpr (std::is_same_v<R, protocol::Message>) {
      return key != "id" && key != "role" && key != "content" && key != "source" && key != "rpc_id";
    } else {
      return false;
    }
  }
  template <class U>
  static constexpr bool passes_over_variant(size_t i) {
    if constexpr (std::is_same_v<U, protocol::message::ContentBlock>) {
      using Blocks = serde::detail::union_variant_t<protocol::message::ContentBlock>;
      static_assert(std::is_same_v<std::variant_alternative_t<0, Blocks>, protocol::message::TextData>);
      return i != 0;
    } else {
      return false;
    }
  }
  static void stand_in(protocol::message::ContentBlock& block) {
    block.value = protocol::message::ReasoningData{};
  }
};

using WrittenKindFn = bool (*)(json::Tokenizer& t, LogEntryType& kind);

template <size_t I>
bool read_written_kind(json::Tokenizer& t, LogEntryType& kind) {
  return serde::read_written_members<SummarySkim>(t, kind.template emplace<I>());
}

template <size_t... I>
constexpr std::array<WrittenKindFn, sizeof...(I)> make_written_kinds(std::index_sequence<I...>) {
  return {&read_written_kind<I>...};
}

constexpr auto kWrittenKinds = make_written_kinds(std::make_index_sequence<kKindCount>{});

// The kind's fields of a line in this program's layout whose envelope is
// `env`, in their written form (serde/written.h), as a summary reads them;
// false for any other layout, which the caller then reads through.
bool read_written_fields(std::string_view line, const LineEnvelope& env, LogEntryType& kind) {
  // After {"seq":N,"type":"<tag>", which the envelope has been read from:
  // the fields, then the envelope's tail (its "at" first), which ends
  // where the line does.
  const size_t fields = static_cast<size_t>(env.fields.data() - line.data());
  const size_t tail = fields + env.fields.size();
  json::Tokenizer t(line);
  t.resume_after_member(env.fields.empty() ? fields : fields - 1);
  if (!kWrittenKinds[env.kind](t, kind)) return false;
  return t.peek() == json::Token::kKey && t.token_start() == tail + 1;
}

}  // namespace

std::optional<LineEnvelope> read_written_envelope(std::string_view line) {
  LineEnvelope e;
  if (!written_envelope(line, e, e.fields)) return std::nullopt;
  if (e.kind == kMessageKind) e.message_role = written_message_role(e.fields);
  return e;
}

bool reads_in_written_form(std::string_view line) {
  const std::optional<LineEnvelope> env = read_written_envelope(line);
  LogEntryType kind;
  return env && env->kind != kUnknownKind && read_written_fields(line, *env, kind);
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
      (void)(take(rest, "\"turn\":") && take_u64(rest, m.turn) && take(rest, ",\"step\":") &&
             take_u64(rest, m.step));
      e.kind = std::move(m);
      return e;
    }
    if (read_written_fields(line, env, e.kind)) return e;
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
