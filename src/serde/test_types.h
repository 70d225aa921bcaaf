// Small declared types for the mapper's own tests: one of each shape, named
// after the records whose rules they borrow. Test-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "serde/serde.h"

namespace brelm::serde::testing {

// ---- enumerations -------------------------------------------------------------

enum class RetryMode { kNormal, kAlways };
enum class LogFormat { kPretty, kJson, kCompact };
enum class BackendKind { kProcess };
enum class Transport { kStdio, kHttp };
// kUnknown has to stay at position 2, the index that catch_all gives in the description below.
enum class Outcome { kOk, kFailed, kUnknown };  // catch-all

}  // namespace brelm::serde::testing

namespace brelm::serde {

// A Variant entry carries only text, so position is what ties a name to its enumerator: "normal"
// is entry 0 and kNormal is 0. Reordering one list without the other would swap meanings and still
// compile.
template <>
struct Describe<testing::RetryMode> {
  static constexpr EnumOpts enumeration{.name = "RetryMode"};
  static constexpr std::array variants = {Variant{"normal"}, Variant{"always"}};
};
template <>
struct Describe<testing::LogFormat> {
  static constexpr EnumOpts enumeration{.name = "LogFormat"};
  static constexpr std::array variants = {Variant{"pretty"}, Variant{"json"},
                                          Variant{"compact"}};
};
template <>
struct Describe<testing::BackendKind> {
  static constexpr EnumOpts enumeration{.name = "CodeModeBackendKind"};
  static constexpr std::array variants = {Variant{"process"}};
};
template <>
struct Describe<testing::Transport> {
  static constexpr EnumOpts enumeration{.name = "Transport"};
  // The list holds the variant's own name, "streamable-http", beside the two other spellings. This
  // kHttp is an array of texts; the enumerator of the same name is scoped to testing::Transport
  // and does not clash.
  static constexpr std::string_view kHttp[] = {"http", "streamable-http", "streamable_http"};
  static constexpr std::array variants = {Variant{"stdio"}, Variant{"streamable-http", kHttp}};
};
template <>
struct Describe<testing::Outcome> {
  // catch_all is a zero-based index into variants: 0 is "ok", 1 "failed", 2 "unknown". A name
  // inserted before "unknown" shifts it, and the number must follow.
  static constexpr EnumOpts enumeration{.name = "Outcome", .catch_all = 2};
  static constexpr std::array variants = {Variant{"ok"}, Variant{"failed"},
                                          Variant{"unknown"}};
};

}  // namespace brelm::serde

namespace brelm::serde::testing {

// ---- records --------------------------------------------------------------------

// Two required counters, optional others; array form of 4.
struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> cache_read_tokens;
  // Compares member by member, so a test can check a whole record at once; an absent total_tokens
  // and a total_tokens of 0 are not equal.
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Defaults that may be left off the end of the array form.
struct ApprovalSource {
  std::string kind;
  std::string cell_id;
  std::optional<std::string> job_id;
  std::string label;
  uint32_t index = 0;
  friend bool operator==(const ApprovalSource&, const ApprovalSource&) = default;
};

struct Issuer {
  std::string token_url;
  std::string client_id;
  friend bool operator==(const Issuer&, const Issuer&) = default;
};

// A record with one field, for the "1 element" texts.
struct Single {
  std::string text;
};

// Refuses unknown keys; two keys ("or") and four keys ("one of").
struct Persistence {
  std::optional<std::string> session_log_format;
  std::optional<bool> crash_repair;
};
struct Limits {
  std::optional<uint32_t> heap_mb;
  std::optional<uint32_t> cpu_secs;
  std::optional<uint32_t> wall_secs;
  std::optional<uint32_t> max_nested_calls;
};

// Scalars of every width, all optional (settings style).
struct Server {
  std::optional<std::string> host;
  // Sources hand integers over in 64 bits (Integer), so the member's width sets the range: 65535
  // is the largest port and 65536 the first number that does not fit.
  std::optional<uint16_t> port;
  std::optional<uint64_t> max_body_size;  // usize
  std::optional<bool> cors_enabled;
  std::optional<std::vector<std::string>> cors_allowed_origins;
  std::vector<std::string> extra;  // direct: null refused, empty is []
};

struct Retry {
  // Stays kNormal when the key is missing, because the field is defaulted; max_retries shows its
  // absence through the optional instead.
  RetryMode mode = RetryMode::kNormal;
  std::optional<uint32_t> max_retries;
};

struct Settings {
  std::optional<Server> server;
  std::optional<Persistence> persistence;
  std::optional<LogFormat> format;
  std::optional<BackendKind> backend;
  std::optional<Retry> retry_policy;
  std::optional<Limits> limits;
  // A std::map iterates in ascending key order, so headers given as b, a come out as a, b.
  std::optional<std::map<std::string, std::string>> headers;
};

// Write policies.
struct Written {
  uint64_t seq = 0;
  std::optional<uint64_t> at_ms;        // null when absent
  std::optional<std::string> name;      // only when present
  bool continuable = false;             // only when true
  std::vector<std::string> prunes;      // only when non-empty
  json::Value arguments;                // always, null included
  json::Value result;                   // left out when null
  std::optional<int64_t> delta;
  double ratio = 0;
};

// Flatten: an envelope whose body's keys stand beside its own.
struct Body {
  std::string text;
  std::optional<uint32_t> tries;
};
struct Envelope {
  uint64_t seq = 0;
  Body body;
  bool ignorable = false;
};

// Duplicates: the last value wins.
struct Lenient {
  std::optional<std::string> name;
};

// ---- unions -----------------------------------------------------------------------

struct TextPart {
  std::string text;
};
struct FilePart {
  std::string receipt_id;
  std::optional<std::string> name;
};
// The alternatives stand in the order of the described names: index 0 is "text", 1 "reasoning", 2
// "file". Unit takes the place of a record for the name that has no fields.
struct ContentBlock {
  std::variant<TextPart, Unit, FilePart> value;
};

struct EditAction {
  std::string item_id;
  std::string text;
};
struct QueueAction {
  std::variant<Unit, EditAction> value;
};

struct Prefix {
  std::string prefix;
};
struct ApiKeyFormat {
  // Unit occurs twice, so std::get<Unit> and assigning a Unit do not compile; only the index tells
  // "bearer" (0) from "raw" (1), for example through emplace<1>(). A default-constructed value is
  // "bearer".
  std::variant<Unit, Unit, Prefix> value;
};

// The two unions below hold a class derived from std::variant, the way a
// type keeps its variant's special members out of line.
struct EffortsValue : std::variant<bool, std::map<std::string, std::optional<std::string>>> {
  using variant::variant;
  using variant::operator=;
};
struct ReasoningEfforts {
  // std::variant_size and std::variant_alternative are specialised for std::variant itself, not
  // for a class derived from it, so code that asks for the alternatives has to go through the
  // base.
  EffortsValue value;
};

struct Kind0 {
  std::optional<uint64_t> n;
};
// Default construction holds Kind0, at index 0; the Unit at index 1 is where the catch-all of
// Entry points.
struct EntryKind : std::variant<Kind0, Unit> {
  using variant::variant;
  using variant::operator=;
};
struct Entry {
  EntryKind value;  // "turn_end", catch-all "unknown"
};

// A log line: envelope members around a kind flattened into the same
// object.
struct LogLine {
  uint64_t seq = 0;
  // Flattened, so the tag key and the members of the chosen alternative follow seq in the same
  // object, as in {"seq":1,"type":"turn_end"}.
  Entry kind;
  std::optional<uint64_t> at;
  bool ignorable = false;
};

}  // namespace brelm::serde::testing

namespace brelm::serde {

namespace t = testing;

template <>
struct Describe<t::TokenUsage> {
  static constexpr RecordOpts record{.name = "TokenUsage"};
  // A tuple, because the fields differ in member type (uint64_t and std::optional). Its order is
  // the order of writing and the position in the array form: [1,2,3,4] puts 1 in input_tokens and
  // 4 in cache_read_tokens.
  static constexpr auto fields = std::tuple{
      field("input_tokens", &t::TokenUsage::input_tokens),
      field("output_tokens", &t::TokenUsage::output_tokens),
      field("total_tokens", &t::TokenUsage::total_tokens),
      field("cache_read_tokens", &t::TokenUsage::cache_read_tokens),
  };
};

template <>
struct Describe<t::ApprovalSource> {
  // Only the last three fields are defaulted, so the array form may stop after cell_id: two
  // elements leave job_id absent and index 0. A default placed before a required field could not
  // be left off, since later elements would shift. job_id is marked although it is an optional;
  // the optionals of TokenUsage are not.
  static constexpr RecordOpts record{.name = "ApprovalSource"};
  static constexpr auto fields = std::tuple{
      field("kind", &t::ApprovalSource::kind),
      field("cell_id", &t::ApprovalSource::cell_id),
      field("job_id", &t::ApprovalSource::job_id).defaulted(),
      field("label", &t::ApprovalSource::label).defaulted(),
      field("index", &t::ApprovalSource::index).defaulted(),
  };
};

template <>
struct Describe<t::Issuer> {
  static constexpr RecordOpts record{.name = "IssuerSnapshot"};
  static constexpr auto fields = std::tuple{
      field("token_url", &t::Issuer::token_url),
      field("client_id", &t::Issuer::client_id),
  };
};

template <>
struct Describe<t::Single> {
  static constexpr RecordOpts record{.name = "Single"};
  static constexpr auto fields = std::tuple{field("text", &t::Single::text)};
};

template <>
struct Describe<t::Persistence> {
  static constexpr RecordOpts record{.name = "PersistenceYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = std::tuple{
      field("session_log_format", &t::Persistence::session_log_format),
      field("crash_repair", &t::Persistence::crash_repair),
  };
};

template <>
struct Describe<t::Limits> {
  static constexpr RecordOpts record{.name = "CodeModeLimitsYaml", .unknown = Unknown::kDeny};
  static constexpr auto fields = std::tuple{
      field("heap_mb", &t::Limits::heap_mb),
      field("cpu_secs", &t::Limits::cpu_secs),
      field("wall_secs", &t::Limits::wall_secs),
      field("max_nested_calls", &t::Limits::max_nested_calls),
  };
};

template <>
struct Describe<t::Server> {
  // max_body_size is held as a uint64_t like the plain counters, so the explicit field<Usize> is
  // what marks it as a usize; the member's type could not tell the two apart.
  static constexpr RecordOpts record{.name = "ServerYaml"};
  static constexpr auto fields = std::tuple{
      field("host", &t::Server::host),
      field("port", &t::Server::port),
      field<Usize>("max_body_size", &t::Server::max_body_size),
      field("cors_enabled", &t::Server::cors_enabled),
      field("cors_allowed_origins", &t::Server::cors_allowed_origins),
      field("extra", &t::Server::extra).defaulted().write_if_non_empty(),
  };
};

template <>
struct Describe<t::Retry> {
  static constexpr RecordOpts record{.name = "RetryPolicyConfig"};
  static constexpr auto fields = std::tuple{
      field("mode", &t::Retry::mode).defaulted(),
      field("max_retries", &t::Retry::max_retries),
  };
};

template <>
struct Describe<t::Settings> {
  static constexpr RecordOpts record{.name = "SettingsYaml"};
  static constexpr auto fields = std::tuple{
      field("server", &t::Settings::server),
      field("persistence", &t::Settings::persistence),
      field("format", &t::Settings::format),
      field("backend", &t::Settings::backend),
      field("retry_policy", &t::Settings::retry_policy),
      field("limits", &t::Settings::limits),
      field("headers", &t::Settings::headers),
  };
};

template <>
struct Describe<t::Written> {
  // The non-optional members that a write policy may leave out (continuable, prunes, result) are
  // also defaulted, so that written output can be read back: otherwise an object written with
  // continuable false would lack a required key. arguments is written even when null and needs no
  // default.
  static constexpr RecordOpts record{.name = "Written"};
  static constexpr auto fields = std::tuple{
      field("seq", &t::Written::seq),
      field("at_ms", &t::Written::at_ms).write_null_when_absent(),
      field("name", &t::Written::name),
      field("continuable", &t::Written::continuable).defaulted().write_if_true(),
      field("prunes", &t::Written::prunes).defaulted().write_if_non_empty(),
      field("arguments", &t::Written::arguments),
      field("result", &t::Written::result).defaulted().write_omit_null(),
      field("delta", &t::Written::delta),
      field("ratio", &t::Written::ratio).defaulted(),
  };
};

template <>
struct Describe<t::Body> {
  static constexpr RecordOpts record{.name = "Body"};
  static constexpr auto fields = std::tuple{
      field("text", &t::Body::text),
      field("tries", &t::Body::tries),
  };
};

template <>
struct Describe<t::Envelope> {
  // In declared order, seq 1, text "a", no tries and ignorable false give {"seq":1,"text":"a"}.
  // The key "body" does not appear, so the names in Body must stay distinct from seq and
  // ignorable.
  static constexpr RecordOpts record{.name = "Envelope"};
  static constexpr auto fields = std::tuple{
      field("seq", &t::Envelope::seq),
      field("body", &t::Envelope::body).flattened(),
      field("ignorable", &t::Envelope::ignorable).defaulted().write_if_true(),
  };
};

template <>
struct Describe<t::Lenient> {
  // The alias gives one member two keys, so it can repeat under different spellings. A parsed JSON
  // value yields its keys in byte order, "name" before "title" whatever the text said, so which
  // one comes last depends on the source.
  static constexpr RecordOpts record{.name = "Lenient", .duplicates = Duplicates::kLastWins};
  static constexpr std::string_view kAliases[] = {"title"};
  static constexpr auto fields =
      std::tuple{field("name", &t::Lenient::name).read_aliases(kAliases)};
};

template <>
struct Describe<t::TextPart> {
  // The space at the end of the prefix belongs to the text: joined with the name it reads "struct
  // variant ContentBlock::Text".
  static constexpr RecordOpts record{.name = "ContentBlock::Text",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = std::tuple{field("text", &t::TextPart::text)};
};

template <>
struct Describe<t::FilePart> {
  static constexpr RecordOpts record{.name = "ContentBlock::File",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = std::tuple{
      field("receipt_id", &t::FilePart::receipt_id),
      field("name", &t::FilePart::name),
  };
};

template <>
struct Describe<t::ContentBlock> {
  // The underscore is there because union is a keyword. With internal tagging the tag sits among
  // the alternative's own members: {"type":"file","receipt_id":"r"} selects entry 2.
  static constexpr UnionOpts union_{.name = "ContentBlock", .style = Tagging::kInternal,
                                    .tag = "type"};
  static constexpr auto value = &t::ContentBlock::value;
  static constexpr std::array variants = {Variant{"text"}, Variant{"reasoning"},
                                          Variant{"file"}};
};

template <>
struct Describe<t::EditAction> {
  static constexpr RecordOpts record{.name = "QueueAction::Edit",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = std::tuple{
      field("item_id", &t::EditAction::item_id),
      field("text", &t::EditAction::text),
  };
};

template <>
struct Describe<t::QueueAction> {
  // The record stays apart from the tag, under its own key:
  // {"kind":"edit","content":{"item_id":"i","text":"t"}}. "remove" maps to Unit and has no fields
  // to put there.
  static constexpr UnionOpts union_{.name = "QueueAction", .style = Tagging::kAdjacent,
                                    .tag = "kind", .content = "content"};
  static constexpr auto value = &t::QueueAction::value;
  static constexpr std::array variants = {Variant{"remove"}, Variant{"edit"}};
};

template <>
struct Describe<t::Prefix> {
  static constexpr RecordOpts record{.name = "ApiKeyFormat::Prefix",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = std::tuple{field("prefix", &t::Prefix::prefix)};
};

template <>
struct Describe<t::ApiKeyFormat> {
  // The name itself is the outer form: "bearer" and "raw" are plain strings, while the third is a
  // one-key object, {"prefix":{"prefix":"x"}}, whose outer key names the variant and whose inner
  // key is its field.
  static constexpr UnionOpts union_{.name = "ApiKeyFormat", .style = Tagging::kExternal};
  static constexpr auto value = &t::ApiKeyFormat::value;
  static constexpr std::array variants = {Variant{"bearer"}, Variant{"raw"}, Variant{"prefix"}};
};

template <>
struct Describe<t::ReasoningEfforts> {
  // No tag is present, so the shape of the value has to pick the alternative: true is the bool,
  // {"low":null} the map. The null is allowed because the map's values are optionals.
  static constexpr UnionOpts union_{.name = "ReasoningEfforts", .style = Tagging::kUntagged};
  static constexpr auto value = &t::ReasoningEfforts::value;
  static constexpr std::array variants = {Variant{"bool"}, Variant{"levels"}};
};

template <>
struct Describe<t::Kind0> {
  static constexpr RecordOpts record{.name = "LogEntryType::TurnEnd",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = std::tuple{field("n", &t::Kind0::n)};
};

template <>
struct Describe<t::Entry> {
  // catch_all counts in variants and in EntryKind alike: a tag other than "turn_end" lands on
  // entry 1, so the Unit must stay second in both.
  static constexpr UnionOpts union_{.name = "LogEntryType", .style = Tagging::kInternal,
                                    .tag = "type", .catch_all = 1};
  static constexpr auto value = &t::Entry::value;
  static constexpr std::array variants = {Variant{"turn_end"}, Variant{"unknown"}};
};

template <>
struct Describe<t::LogLine> {
  // The only record here that turns the array form off. Envelope, which flattens a record and not
  // a union, leaves that option at its default.
  static constexpr RecordOpts record{.name = "LogEntry", .array_form = false};
  static constexpr auto fields = std::tuple{
      field("seq", &t::LogLine::seq),
      field("kind", &t::LogLine::kind).flattened(),
      field("at", &t::LogLine::at),
      field("ignorable", &t::LogLine::ignorable).defaulted().write_if_true(),
  };
};

}  // namespace brelm::serde
