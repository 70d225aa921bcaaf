// MCP server entries: the `mcp` section of settings.yaml, the entries of the
// project MCP file and the `config` of `mcp/upsert`.
//
// An entry is a stdio child process or a streamable-HTTP endpoint, chosen by
// its key `transport` ("stdio"; "http", "streamable-http", "streamable_http"),
// with the common keys (`enabled`, `tool_call_timeout_ms`, ...) standing in
// the same mapping and an optional `auth` block. Entries are read from a
// buffered value in which scalars carry their kinds (a plain 8080 is an
// integer, not a string), so the YAML and the JSON roads accept the same
// forms and give the same messages. The entry is read in passes: the tag,
// then the transport's own keys, then the required key, then the common
// keys; the first error in that order is reported.
//
// Reading checks kinds and ranges only; combinations that cannot work
// together are refused later by the MCP client's validation.
//
// Secrets: values under `env`, `headers` and `auth` are not quoted in
// reading errors (see masking.h), and `describe_for_log` masks them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/masking.h"
#include "json/content.h"
#include "serde/serde.h"
#include "yaml/value.h"

namespace brelm::config {

// ---- authentication -----------------------------------------------------------

// How a key becomes a header value: "Bearer K", K, or "<prefix> K".
struct ApiKeyPrefix {
  std::string prefix{};
  friend bool operator==(const ApiKeyPrefix&, const ApiKeyPrefix&) = default;
};
struct ApiKeyFormat {
  // bearer, raw, prefix
  std::variant<serde::Unit, serde::Unit, ApiKeyPrefix> value{};

  static ApiKeyFormat bearer() { return {}; }
  static ApiKeyFormat raw() { return ApiKeyFormat{decltype(value)(std::in_place_index<1>)}; }
  static ApiKeyFormat with_prefix(std::string p) {
    return ApiKeyFormat{decltype(value)(std::in_place_index<2>, ApiKeyPrefix{std::move(p)})};
  }
  // The header value for `key`: "Bearer " + key, key itself, or the prefix,
  // one space and the key (an empty prefix still gives the space).
  std::string render(std::string_view key) const;
  friend bool operator==(const ApiKeyFormat&, const ApiKeyFormat&) = default;
};

enum class ApiKeySource : uint8_t { kRecord };
enum class McpGrantType : uint8_t { kAuthorizationCode, kClientCredentials };

struct ApiKeyInEnv {
  std::string env_name{};
  friend bool operator==(const ApiKeyInEnv&, const ApiKeyInEnv&) = default;
};
struct ApiKeyInHeader {
  std::string header_name = "Authorization";
  ApiKeyFormat format{};
  friend bool operator==(const ApiKeyInHeader&, const ApiKeyInHeader&) = default;
};
struct ApiKeyInQuery {
  std::string param_name{};
  friend bool operator==(const ApiKeyInQuery&, const ApiKeyInQuery&) = default;
};
// Where the key goes; tagged by `in` inside the `auth` mapping.
struct ApiKeyPlacement {
  std::variant<ApiKeyInEnv, ApiKeyInHeader, ApiKeyInQuery> value{};
  friend bool operator==(const ApiKeyPlacement&, const ApiKeyPlacement&) = default;
};

struct McpApiKeyAuth {
  std::optional<std::string> key_ref{};  // a credential name, not the key
  std::optional<ApiKeySource> key_from{};
  ApiKeyPlacement placement{};
  friend bool operator==(const McpApiKeyAuth&, const McpApiKeyAuth&) = default;
};

struct McpOAuthAuth {
  std::optional<std::string> client_id{};
  std::optional<McpGrantType> grant_type{};
  std::optional<std::string> scope{};
  std::optional<std::string> callback_url{};
  friend bool operator==(const McpOAuthAuth&, const McpOAuthAuth&) = default;
};

// `auth`, tagged by `type`: none, api_key, oauth (or positions 0 to 2).
struct McpAuth {
  std::variant<serde::Unit, McpApiKeyAuth, McpOAuthAuth> value{};
  friend bool operator==(const McpAuth&, const McpAuth&) = default;
};

// ---- entries ---------------------------------------------------------------------

struct ReconnectConfig {
  bool enabled = true;
  uint64_t initial_delay_ms = 500;
  uint64_t max_delay_ms = 30000;
  uint32_t max_attempts = 10;
  friend bool operator==(const ReconnectConfig&, const ReconnectConfig&) = default;
};

// Tools matching a `deny` pattern are dropped; of the rest all are kept when
// `allow` is absent or empty, else only those matching an `allow` pattern.
// An absent and an empty `allow` are kept apart (they are written back
// differently).
struct McpToolGate {
  std::optional<std::vector<std::string>> allow{};
  std::vector<std::string> deny{};
  friend bool operator==(const McpToolGate&, const McpToolGate&) = default;
};

struct McpCommonConfig {
  bool enabled = true;
  uint64_t tool_call_timeout_ms = 120000;
  bool fail_on_startup_error = false;
  ReconnectConfig reconnect{};
  McpToolGate tools{};
  std::optional<McpAuth> auth{};
  friend bool operator==(const McpCommonConfig&, const McpCommonConfig&) = default;
};

struct McpStdioConfig {
  std::string command{};
  std::vector<std::string> args{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};
  McpCommonConfig common{};
  friend bool operator==(const McpStdioConfig&, const McpStdioConfig&) = default;
};

struct McpHttpConfig {
  std::string url{};
  std::map<std::string, std::string> headers{};
  McpCommonConfig common{};
  friend bool operator==(const McpHttpConfig&, const McpHttpConfig&) = default;
};

struct McpServerConfig {
  std::variant<McpStdioConfig, McpHttpConfig> value{};

  bool is_stdio() const { return value.index() == 0; }
  const McpCommonConfig& common() const;
  McpCommonConfig& common();
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// The `mcp` section: server name to entry, in ascending byte order of names.
struct McpConfig {
  std::map<std::string, McpServerConfig> servers{};
  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

// ---- readers -------------------------------------------------------------------

// One entry from a generic YAML value (a settings file or a project file).
// A local tag on the value of `transport` is dropped; one on the entry
// itself, or anywhere else inside it, fails.
serde::Result<McpServerConfig> read_mcp_server_config(const yaml::Value& entry);

// One entry from buffered content (a JSON value turned into content: the
// `config` of `mcp/upsert`). `null_text` names null in messages.
serde::Result<McpServerConfig> read_mcp_server_config(json::Content& entry,
                                                      serde::NullText null_text);

// The section from its generic YAML value, local tags on it already allowed:
// tags on the section, on `servers`, on the section's keys and on server
// names are dropped; a null (also a tagged one) gives no servers. The first
// failing entry fails the whole section.
serde::Result<McpConfig> read_mcp_config(const yaml::Value& section);

// A one-line rendering for logs and debugging: `env` and `headers` values
// and the whole `auth` block's texts other than names are shown as "***".
std::string describe_for_log(const McpServerConfig& entry);

// The found-value text of a generic YAML value as reading errors print it
// ("integer `5`", "string \"x\"", "sequence", "map", "unit value", "enum").
std::string describe_found(const yaml::Value& v);

namespace detail {

// Reads a declared enumeration as a name or a one-key mapping, refusing the
// bare position a buffered input would otherwise allow ("string or map").
template <class E>
struct NameOrMapEnum {
  template <class S>
  static serde::Status read(S& s, E& out) {
    auto k = s.peek();
    if (!k) return serde::Fail(std::move(k).error());
    if (*k == serde::Kind::kUInt || *k == serde::Kind::kInt) {
      return serde::Fail(s.fail(s.mark(), serde::invalid_type(s.found(), "string or map")));
    }
    return serde::Codec<E>::read(s, out);
  }
  template <class W>
  static void write(W& w, const E& v) {
    serde::Codec<E>::write(w, v);
  }
};

// Reads McpApiKeyAuth from the pairs left beside `type`: its own keys
// first, then the placement (tag `in`) from everything else.
struct ApiKeyAuthCodec {
  template <class S>
  static serde::Status read(S& s, McpApiKeyAuth& out);
  template <class W>
  static void write(W& w, const McpApiKeyAuth& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  // The keys without the braces: they stand beside `type` in `auth`.
  template <class W>
  static void write_fields(W& w, const McpApiKeyAuth& v);
};

// `auth`: the declared union for reading; written with the API-key keys
// standing beside `type`.
struct AuthCodec {
  template <class S>
  static serde::Status read(S& s, McpAuth& out) {
    return serde::read_union(s, out);
  }
  template <class W>
  static void write(W& w, const McpAuth& v);
};

struct ServerConfigCodec {
  template <class S>
  static serde::Status read(S& s, McpServerConfig& out) {
    auto mark = s.mark();
    auto c = s.buffer();
    if (!c) return serde::Fail(std::move(c).error());
    auto r = read_mcp_server_config(*c, serde::null_text_of(s));
    if (!r) return serde::Fail(s.fail(mark, std::move(r).error()));
    out = std::move(*r);
    return {};
  }
  template <class W>
  static void write(W& w, const McpServerConfig& v);
};

}  // namespace detail

}  // namespace brelm::config

namespace brelm::serde {

template <>
struct Describe<config::ApiKeySource> {
  static constexpr EnumOpts enumeration{.name = "ApiKeySource"};
  static constexpr std::array variants = {Variant{"record"}};
};
template <>
struct Describe<config::McpGrantType> {
  static constexpr EnumOpts enumeration{.name = "McpGrantType"};
  static constexpr std::array variants = {Variant{"authorization_code"},
                                          Variant{"client_credentials"}};
};

template <>
struct Describe<config::ApiKeyPrefix> {
  static constexpr RecordOpts record{.name = "ApiKeyFormat::Prefix",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("prefix", &config::ApiKeyPrefix::prefix)};
};
template <>
struct Describe<config::ApiKeyFormat> {
  static constexpr UnionOpts union_{.name = "ApiKeyFormat", .style = Tagging::kExternal};
  static constexpr auto value = &config::ApiKeyFormat::value;
  static constexpr std::array variants = {Variant{"bearer"}, Variant{"raw"}, Variant{"prefix"}};
};

template <>
struct Describe<config::ApiKeyInEnv> {
  static constexpr RecordOpts record{.name = "ApiKeyPlacement::Env",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("env_name", &config::ApiKeyInEnv::env_name)};
};
template <>
struct Describe<config::ApiKeyInHeader> {
  using T = config::ApiKeyInHeader;
  static constexpr RecordOpts record{.name = "ApiKeyPlacement::Header",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      field("header_name", &T::header_name).defaulted(),
      field<config::detail::NameOrMapEnum<config::ApiKeyFormat>>("format", &T::format)
          .defaulted(),
  };
};
template <>
struct Describe<config::ApiKeyInQuery> {
  static constexpr RecordOpts record{.name = "ApiKeyPlacement::Query",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("param_name", &config::ApiKeyInQuery::param_name)};
};
template <>
struct Describe<config::ApiKeyPlacement> {
  static constexpr UnionOpts union_{.name = "ApiKeyPlacement", .style = Tagging::kInternal,
                                    .tag = "in"};
  static constexpr auto value = &config::ApiKeyPlacement::value;
  static constexpr std::array variants = {Variant{"env"}, Variant{"header"}, Variant{"query"}};
};

template <>
struct Codec<config::McpApiKeyAuth> : config::detail::ApiKeyAuthCodec {};

template <>
struct Describe<config::McpOAuthAuth> {
  using T = config::McpOAuthAuth;
  using GrantType = config::detail::NameOrMapEnum<config::McpGrantType>;
  static constexpr RecordOpts record{.name = "McpOAuthAuth"};
  static constexpr auto fields = serde::Fields{
      field("client_id", &T::client_id),
      field<GrantType>("grant_type", &T::grant_type),
      field("scope", &T::scope),
      field("callback_url", &T::callback_url),
  };
};

template <>
struct Describe<config::McpAuth> {
  static constexpr UnionOpts union_{.name = "McpAuth", .style = Tagging::kInternal,
                                    .tag = "type"};
  static constexpr auto value = &config::McpAuth::value;
  static constexpr std::array variants = {Variant{"none"}, Variant{"api_key"}, Variant{"oauth"}};
};

template <>
struct Codec<config::McpAuth> : config::detail::AuthCodec {};

template <>
struct Describe<config::ReconnectConfig> {
  using T = config::ReconnectConfig;
  static constexpr RecordOpts record{.name = "ReconnectConfig", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("enabled", &T::enabled).defaulted(),
      field("initial_delay_ms", &T::initial_delay_ms).defaulted(),
      field("max_delay_ms", &T::max_delay_ms).defaulted(),
      field("max_attempts", &T::max_attempts).defaulted(),
  };
};

template <>
struct Describe<config::McpToolGate> {
  using T = config::McpToolGate;
  static constexpr RecordOpts record{.name = "McpToolGate", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("allow", &T::allow),
      field("deny", &T::deny).defaulted(),
  };
};

template <>
struct Describe<config::McpCommonConfig> {
  using T = config::McpCommonConfig;
  static constexpr RecordOpts record{.name = "McpCommonConfig"};
  static constexpr auto fields = serde::Fields{
      field("enabled", &T::enabled).defaulted(),
      field("tool_call_timeout_ms", &T::tool_call_timeout_ms).defaulted(),
      field("fail_on_startup_error", &T::fail_on_startup_error).defaulted(),
      field("reconnect", &T::reconnect).defaulted(),
      field("tools", &T::tools).defaulted(),
      field<config::Masked<Codec<config::McpAuth>>>("auth", &T::auth),
  };
};

template <>
struct Describe<config::McpStdioConfig> {
  using T = config::McpStdioConfig;
  using Env = config::Masked<StringMapCodec<std::string>>;
  static constexpr RecordOpts record{.name = "McpStdioConfig"};
  static constexpr auto fields = serde::Fields{
      field("command", &T::command),
      field("args", &T::args).defaulted(),
      field("cwd", &T::cwd),
      field<Env>("env", &T::env).defaulted(),
      field("common", &T::common).flattened(),
  };
};

template <>
struct Describe<config::McpHttpConfig> {
  using T = config::McpHttpConfig;
  using Headers = config::Masked<StringMapCodec<std::string>>;
  static constexpr RecordOpts record{.name = "McpHttpConfig"};
  static constexpr auto fields = serde::Fields{
      field("url", &T::url),
      field<Headers>("headers", &T::headers).defaulted(),
      field("common", &T::common).flattened(),
  };
};

template <>
struct Codec<config::McpServerConfig> : config::detail::ServerConfigCodec {};

template <>
struct Describe<config::McpConfig> {
  static constexpr RecordOpts record{.name = "McpConfig"};
  static constexpr auto fields =
      serde::Fields{field("servers", &config::McpConfig::servers).defaulted()};
};

}  // namespace brelm::serde

namespace brelm::config::detail {

template <class S>
serde::Status ApiKeyAuthCodec::read(S& s, McpApiKeyAuth& out) {
  auto mark = s.mark();
  auto k = s.peek();
  if (!k) return serde::Fail(std::move(k).error());
  if (*k != serde::Kind::kMap) {
    return serde::Fail(s.fail(mark, serde::invalid_type(s.found(), "struct McpApiKeyAuth")));
  }
  if (auto st = s.enter_map(); !st) return st;
  bool seen_ref = false;
  bool seen_from = false;
  json::Content::Map rest;
  for (;;) {
    auto key = s.next_key(false);
    if (!key) return serde::Fail(std::move(key).error());
    if (!*key) break;
    const serde::Key& kk = **key;
    if (!kk.index && kk.text == "key_ref") {
      if (seen_ref) return serde::Fail(s.fail(mark, serde::duplicate_field("key_ref")));
      seen_ref = true;
      if (auto st = serde::Codec<std::optional<std::string>>::read(s, out.key_ref); !st) return st;
      continue;
    }
    if (!kk.index && kk.text == "key_from") {
      if (seen_from) return serde::Fail(s.fail(mark, serde::duplicate_field("key_from")));
      seen_from = true;
      auto n = s.take_null();
      if (!n) return serde::Fail(std::move(n).error());
      if (*n) {
        out.key_from.reset();
        continue;
      }
      ApiKeySource src{};
      if (auto st = NameOrMapEnum<ApiKeySource>::read(s, src); !st) return st;
      out.key_from = src;
      continue;
    }
    json::Content name = kk.index ? json::Content(*kk.index) : json::Content(kk.text);
    auto v = s.buffer();
    if (!v) return serde::Fail(std::move(v).error());
    rest.emplace_back(std::move(name), std::move(*v));
  }
  json::Content placement(std::move(rest));
  serde::ContentSource cs(placement, serde::null_text_of(s), /*consume=*/true);
  if (auto st = serde::read(cs, out.placement); !st) {
    return serde::Fail(s.fail(mark, std::move(st).error()));
  }
  return {};
}

template <class W>
void ApiKeyAuthCodec::write_fields(W& w, const McpApiKeyAuth& v) {
  if (v.key_ref) {
    w.key("key_ref");
    w.string(*v.key_ref);
  }
  if (v.key_from) {
    w.key("key_from");
    serde::Codec<ApiKeySource>::write(w, *v.key_from);
  }
  // The placement's keys stand in the same mapping, its tag first.
  static constexpr std::string_view kTags[] = {"env", "header", "query"};
  w.key("in");
  w.string(kTags[v.placement.value.index()]);
  std::visit([&](const auto& p) { serde::write_record_fields(w, p); }, v.placement.value);
}

template <class W>
void AuthCodec::write(W& w, const McpAuth& v) {
  static constexpr std::string_view kTypes[] = {"none", "api_key", "oauth"};
  w.begin_object();
  w.key("type");
  w.string(kTypes[v.value.index()]);
  if (const auto* key = std::get_if<McpApiKeyAuth>(&v.value)) {
    ApiKeyAuthCodec::write_fields(w, *key);
  } else if (const auto* oauth = std::get_if<McpOAuthAuth>(&v.value)) {
    serde::write_record_fields(w, *oauth);
  }
  w.end_object();
}

template <class W>
void ServerConfigCodec::write(W& w, const McpServerConfig& v) {
  // The transport tag first, then the transport's keys and the common keys.
  w.begin_object();
  w.key("transport");
  w.string(v.is_stdio() ? "stdio" : "streamable-http");
  std::visit([&](const auto& c) { serde::write_record_fields(w, c); }, v.value);
  w.end_object();
}

}  // namespace brelm::config::detail
