/*
 * Turns the MCP section of a YAML document, or a single entry that is already buffered, into typed
 * server configs, and renders an entry as JSON for logs. A YAML entry is first copied into
 * json::Content, so that both kinds of input pass through one reader, which finds the transport
 * tag and then fills the stdio or HTTP record from the remaining pairs. That reader moves pairs
 * out of the buffer, so a buffered entry can be read only once. Reading stops at the first error,
 * and the order of the steps decides which error is reported.
 */
#include "config/mcp.h"

#include <array>

#include "config/records_impl.h"
#include "config/requests.h"

namespace brelm::config {

namespace {

constexpr std::string_view kEntryExpectation = "internally tagged enum McpServerConfig";
constexpr std::string_view kTaggedInput =
    "untagged and internally tagged enums do not support enum input";

enum class Transport : uint8_t { kStdio, kHttp };

struct TransportName {
  std::string_view name;
  Transport transport;
};
// Several spellings may share one transport. The same table feeds the matching and the list of
// names in the unknown-variant error, so a spelling added here is both accepted and reported.
constexpr std::array<TransportName, 4> kTransportNames = {{
    {"stdio", Transport::kStdio},
    {"http", Transport::kHttp},
    {"streamable-http", Transport::kHttp},
    {"streamable_http", Transport::kHttp},
}};

std::string transport_list() {
  std::array<std::string_view, kTransportNames.size()> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kTransportNames[i].name;
  return serde::name_list(names);
}

// The transport named by a tag value that is already known to be a string.
serde::Result<Transport> match_transport(std::string_view name) {
  // The match is exact, so "HTTP" is refused although "http" is accepted.
  for (const TransportName& t : kTransportNames) {
    if (t.name == name) return t.transport;
  }
  return serde::Fail(serde::unknown_variant(name, transport_list()));
}

std::string describe_content(json::Content& node, serde::NullText null_text) {
  serde::ContentSource src(node, null_text);
  return src.found();
}

// A generic YAML value as buffered content; a local tag anywhere fails,
// since buffered values cannot carry one.
serde::Result<json::Content> to_content(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::kNull: return json::Content();
    case yaml::Value::Kind::kBool: return json::Content(v.as_bool());
    case yaml::Value::Kind::kUInt: return json::Content(v.as_uint());
    case yaml::Value::Kind::kInt: return json::Content(v.as_int());
    case yaml::Value::Kind::kFloat: return json::Content(v.as_float());
    case yaml::Value::Kind::kString: return json::Content(v.as_string());
    case yaml::Value::Kind::kSequence: {
      json::Content::Seq items;
      items.reserve(v.as_sequence().size());
      for (const yaml::Value& item : v.as_sequence()) {
        // A failure at any depth is passed straight up, so one tagged item inside nested lists
        // makes the whole outer value fail.
        auto c = to_content(item);
        if (!c) return c;
        items.push_back(std::move(*c));
      }
      return json::Content(std::move(items));
    }
    case yaml::Value::Kind::kMapping: {
      json::Content::Map pairs;
      pairs.reserve(v.as_mapping().size());
      // Keys go through the same conversion as values, so a key need not be a string. Pairs keep
      // their order and are not checked for repeats here.
      for (const auto& [k, item] : v.as_mapping()) {
        auto ck = to_content(k);
        if (!ck) return ck;
        auto cv = to_content(item);
        if (!cv) return cv;
        pairs.emplace_back(std::move(*ck), std::move(*cv));
      }
      return json::Content(std::move(pairs));
    }
    case yaml::Value::Kind::kTagged:
      return serde::Fail(serde::Error(std::string(kTaggedInput)));
  }
  // Each case above returns, so only a kind without a case gets here, and it reads as null does.
  return json::Content();
}

// The keys each transport reads itself; every other string key is set aside
// for the common keys.
constexpr std::array<std::string_view, 4> kStdioKeys = {"command", "args", "cwd", "env"};
constexpr std::array<std::string_view, 2> kHttpKeys = {"url", "headers"};

template <size_t N>
bool is_own_key(const std::array<std::string_view, N>& own, std::string_view key) {
  for (std::string_view k : own) {
    if (k == key) return true;
  }
  return false;
}

// Reads the transport's record from the pairs left beside the tag: its own
// keys (and a key of a kind no record accepts, which fails there in its
// place), then the required key, then the common keys.
template <class Case, size_t N>
serde::Result<McpServerConfig> read_case(json::Content::Map rest, serde::NullText null_text,
                                         const std::array<std::string_view, N>& own) {
  // For stdio, the keys "command", "url" and 5 part ways: "command" goes to own_pairs, "url" to
  // common_pairs because it is not a stdio key, and 5 to neither.
  json::Content::Map own_pairs;
  json::Content::Map common_pairs;
  for (auto& pair : rest) {
    json::Content& key = pair.first;
    if (key.is_string()) {
      (is_own_key(own, key.as_string()) ? own_pairs : common_pairs).push_back(std::move(pair));
    } else if (!key.is_u64()) {
      // Refused as a field identifier when the own keys are read.
      own_pairs.push_back(std::move(pair));
      // The refused key must be the last own pair: own keys before it are still read first and may
      // report their own error, and pairs after it are dropped because the read is expected to end
      // here.
      break;
    }
    // Unsigned keys are set aside and name none of the common keys.
  }
  Case out;
  json::Content own_map(std::move(own_pairs));
  serde::ContentSource own_src(own_map, null_text, /*consume=*/true);
  if (auto st = serde::read(own_src, out); !st) return serde::Fail(std::move(st).error());
  json::Content common_map(std::move(common_pairs));
  serde::ContentSource common_src(common_map, null_text, /*consume=*/true);
  if (auto st = serde::read(common_src, out.common); !st) {
    return serde::Fail(std::move(st).error());
  }
  return McpServerConfig{std::move(out)};
}

serde::Result<McpServerConfig> read_with_transport(Transport t, json::Content::Map rest,
                                                   serde::NullText null_text) {
  // The record and its key list belong together. A field added to the record but not to the list
  // would be handed to the common reader and never reach its own.
  if (t == Transport::kStdio) return read_case<McpStdioConfig>(std::move(rest), null_text, kStdioKeys);
  return read_case<McpHttpConfig>(std::move(rest), null_text, kHttpKeys);
}

// An entry written as a list fails even when its first item names a valid transport; the tag only
// selects which struct the message mentions.
serde::Error sequence_entry_error(Transport t) {
  return serde::invalid_type(serde::found_seq(), t == Transport::kStdio
                                                     ? "struct McpStdioConfig"
                                                     : "struct McpHttpConfig");
}

}  // namespace

std::string ApiKeyFormat::render(std::string_view key) const {
  // The numbers are positions in the variant, so reordering its alternatives changes the output.
  // For the key "k" the results are "Bearer k", "k" and, with the prefix "Token", "Token k".
  switch (value.index()) {
    case 0: return "Bearer " + std::string(key);
    case 1: return std::string(key);
    default: {
      std::string out = std::get<2>(value).prefix;
      out.push_back(' ');
      out += key;
      return out;
    }
  }
}

// Works only while every alternative has a `common` member. The reference points into this entry
// and dangles once another record type is assigned to `value`.
const McpCommonConfig& McpServerConfig::common() const {
  return std::visit([](const auto& c) -> const McpCommonConfig& { return c.common; }, value);
}
McpCommonConfig& McpServerConfig::common() {
  return std::visit([](auto& c) -> McpCommonConfig& { return c.common; }, value);
}

// Unlike to_content, this accepts a tagged value and describes it as an enum. read_mcp_config
// strips tags before calling it, so its messages name the kind beneath the tag.
std::string describe_found(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::kNull: return serde::found_null(serde::NullText::kUnitValue);
    case yaml::Value::Kind::kBool: return serde::found_bool(v.as_bool());
    case yaml::Value::Kind::kUInt: return serde::found_uint(v.as_uint());
    case yaml::Value::Kind::kInt: return serde::found_int(v.as_int());
    case yaml::Value::Kind::kFloat: return serde::found_float(v.as_float());
    case yaml::Value::Kind::kString: return serde::found_string(v.as_string());
    case yaml::Value::Kind::kSequence: return serde::found_seq();
    case yaml::Value::Kind::kMapping: return serde::found_map();
    case yaml::Value::Kind::kTagged: return serde::found_enum();
  }
  return serde::found_null(serde::NullText::kUnitValue);
}

namespace {

// The one reader of an entry: the transport tag first (it may stand
// anywhere in the mapping), then the transport's record from the pairs left
// beside it. `deferred`: the entry came from YAML and a value after the last
// pair given could not be buffered; it fails where the walk reaches it.
serde::Result<McpServerConfig> read_entry(json::Content& entry, serde::NullText null_text,
                                          std::optional<serde::Error> deferred) {
  auto tag_of = [&](json::Content& v) -> serde::Result<Transport> {
    if (!v.is_string()) {
      return serde::Fail(
          serde::invalid_type(describe_content(v, null_text), "variant identifier"));
    }
    return match_transport(v.as_string());
  };
  if (entry.is_map()) {
    std::optional<Transport> transport;
    json::Content::Map rest;
    for (auto& [k, v] : entry.as_map()) {
      if (k.is_string() && k.as_string() == "transport") {
        // A repeated tag fails before its value is looked at, even if both values are equal.
        if (transport) return serde::Fail(serde::duplicate_field("transport"));
        auto t = tag_of(v);
        if (!t) return serde::Fail(std::move(t).error());
        transport = *t;
        continue;
      }
      // The pair is moved out, which leaves the caller's entry hollow even if a later step fails.
      rest.emplace_back(std::move(k), std::move(v));
    }
    // This comes before the missing-tag check because pairs after the failing one were never
    // buffered, and the tag may have been among them. With `transport: ftp` ahead of the failing
    // value, the unknown transport is reported instead, since the loop meets it first.
    if (deferred) return serde::Fail(std::move(*deferred));
    if (!transport) return serde::Fail(serde::missing_field("transport"));
    return read_with_transport(*transport, std::move(rest), null_text);
  }
  if (entry.is_seq()) {
    auto& items = entry.as_seq();
    if (items.empty()) {
      if (deferred) return serde::Fail(std::move(*deferred));
      return serde::Fail(serde::missing_field("transport"));
    }
    auto t = tag_of(items.front());
    if (!t) return serde::Fail(std::move(t).error());
    if (deferred) return serde::Fail(std::move(*deferred));
    return serde::Fail(sequence_entry_error(*t));
  }
  return serde::Fail(
      serde::invalid_type(describe_content(entry, null_text), kEntryExpectation));
}

// The tag's value as buffered content: a local tag on it is dropped, and a
// collection (which is refused as a tag) is kept only for its kind.
json::Content tag_content(const yaml::Value& v) {
  const yaml::Value& tag = v.untagged();
  // The items are left out so that a tagged value inside the collection cannot fail first; the
  // error is then about a sequence standing where the tag belongs.
  if (tag.is_sequence()) return json::Content(json::Content::Seq{});
  if (tag.is_mapping()) return json::Content(json::Content::Map{});
  auto c = to_content(tag);
  return c ? std::move(*c) : json::Content();
}

}  // namespace

serde::Result<McpServerConfig> read_mcp_server_config(const yaml::Value& entry) {
  std::optional<serde::Error> deferred;
  json::Content content;
  if (entry.is_mapping()) {
    json::Content::Map pairs;
    for (const auto& [k, v] : entry.as_mapping()) {
      if (k.is_string() && k.as_string() == "transport") {
        pairs.emplace_back(json::Content(k.as_string()), tag_content(v));
        continue;
      }
      auto ck = to_content(k);
      // When the key fails, its value is not converted; the empty content only gives `cv`
      // something to hold, and the key's error is the one kept.
      auto cv = ck ? to_content(v) : serde::Result<json::Content>(json::Content());
      if (!ck || !cv) {
        deferred = !ck ? std::move(ck).error() : std::move(cv).error();
        // The pairs gathered so far still go to read_entry, because an error in the tag among them
        // takes precedence over this one.
        break;
      }
      pairs.emplace_back(std::move(*ck), std::move(*cv));
    }
    content = json::Content(std::move(pairs));
  } else if (entry.is_sequence()) {
    json::Content::Seq items;
    for (const yaml::Value& item : entry.as_sequence()) {
      // The first item stands where the tag would be, so it gets the tag's lenient conversion and
      // cannot set `deferred`.
      if (items.empty()) {
        items.push_back(tag_content(item));
        continue;
      }
      auto c = to_content(item);
      if (!c) {
        deferred = std::move(c).error();
        break;
      }
      items.push_back(std::move(*c));
    }
    content = json::Content(std::move(items));
  } else {
    return serde::Fail(serde::invalid_type(describe_found(entry), kEntryExpectation));
  }
  return read_entry(content, serde::NullText::kUnitValue, std::move(deferred));
}

serde::Result<McpServerConfig> read_mcp_server_config(json::Content& entry,
                                                      serde::NullText null_text) {
  // The entry is already buffered in full, so there is no conversion error to hold back.
  return read_entry(entry, null_text, std::nullopt);
}

serde::Result<McpConfig> read_mcp_config(const yaml::Value& section) {
  const yaml::Value& root = section.untagged();
  McpConfig out;
  // An empty section is valid and gives a default config.
  if (root.is_null()) return out;
  if (!root.is_mapping()) {
    return serde::Fail(serde::invalid_type(describe_found(root), "struct McpConfig"));
  }
  bool seen_servers = false;
  for (const auto& [k, v] : root.as_mapping()) {
    const yaml::Value& key = k.untagged();
    if (!key.is_string()) {
      return serde::Fail(serde::invalid_type(describe_found(key), "field identifier"));
    }
    // Unknown names are skipped, but a key that is not a string has already failed above.
    if (key.as_string() != "servers") continue;
    if (seen_servers) return serde::Fail(serde::duplicate_field("servers"));
    // Set before the null check, so an empty `servers` followed by a second one still counts as a
    // duplicate.
    seen_servers = true;
    const yaml::Value& servers = v.untagged();
    if (servers.is_null()) continue;
    if (!servers.is_mapping()) {
      return serde::Fail(serde::invalid_type(describe_found(servers), "a map"));
    }
    for (const auto& [name, entry] : servers.as_mapping()) {
      const yaml::Value& n = name.untagged();
      if (!n.is_string()) return serde::Fail(serde::invalid_type(describe_found(n), "a string"));
      auto r = read_mcp_server_config(entry);
      // One bad entry fails the whole section; the servers read before it are discarded.
      if (!r) return serde::Fail(std::move(r).error());
      // If two names are equal once their tags are stripped, the later entry replaces the earlier,
      // which still had to be readable.
      out.servers.insert_or_assign(n.as_string(), std::move(*r));
    }
  }
  return out;
}

std::string describe_for_log(const McpServerConfig& entry) {
  // Masking overwrites values, so it works on a copy and the caller's config keeps the real ones.
  // The names stay: a `TOKEN` variable set to "abc" is shown as `TOKEN` with "***".
  McpServerConfig shown = entry;
  auto mask = [](std::map<std::string, std::string>& m) {
    for (auto& [name, value] : m) value = std::string(kSecretMask);
  };
  // get_if gives null for the alternative not held, so at most one of these two lines runs.
  if (auto* stdio = std::get_if<McpStdioConfig>(&shown.value)) mask(stdio->env);
  if (auto* http = std::get_if<McpHttpConfig>(&shown.value)) mask(http->headers);
  return serde::to_json(shown);
}

// records.h
template std::string write_json(const McpServerConfig&);
// Explicit instantiation emits the code for these types here, so other source files can link to it
// from a declaration alone. A further type needs a line of its own.
template std::string write_json(const McpConfig&);
template std::string write_json(const McpCommonConfig&);
template std::string write_json(const McpAuth&);
template serde::Result<McpUpsertRequest> read_json_value(const json::Value&);

}  // namespace brelm::config
