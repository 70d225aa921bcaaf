// The credential file: one YAML document holding every API key and every
// stored record (API-key records and OAuth grants) of the installation.
//
//   version: 1
//   api_keys:
//     OPENAI_API_KEY: sk-...
//   user:
//     session:
//       kind: grant
//       payload:
//         access_token: ...
//   llm:
//     my-route:
//       kind: api-key
//       key: sk-...
//       env: {}
//
// Reading is all or nothing and strict about shapes (a message with the
// key path, line and column names the first fault); keys it does not know
// are skipped and are gone after the next write. Writing is deterministic:
// top-level keys in the order above, empty maps left out, every map in
// byte order of its keys, and every string quoted so that it reads back as
// the same string. Reading what the writer wrote gives the same document,
// and writing it again the same bytes.
//
// Pure text transformations; where the file lives and how it is replaced
// is the file store's (file_store.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/credentials.h"
#include "serde/serde.h"

namespace brelm::auth {

namespace cred = protocol::credentials;

using RecordMap = std::map<std::string, cred::CredentialRecord>;

// The whole file. Plain value; the four record maps are the four scopes.
struct CredentialDocument {
  uint32_t version = 1;  // carried, never validated
  std::map<std::string, std::string> api_keys;
  RecordMap user;
  RecordMap llm;
  RecordMap mcp;
  RecordMap app;

  RecordMap& scope(cred::CredentialScope s);
  const RecordMap& scope(cred::CredentialScope s) const;
  friend bool operator==(const CredentialDocument&, const CredentialDocument&) = default;
};

// The text of a credential file as a document, or the reader's one-line
// message ("missing field `kind` at line 4 column 5", with the key path in
// front below the top level). An empty text, or comments only, is the
// empty document.
base::Result<CredentialDocument, std::string> read_credential_document(std::string_view text);

// The document as YAML text; fails only when the emitter does.
base::Result<std::string, std::string> write_credential_document(const CredentialDocument& doc);

// The temporary a rewrite of `path` goes through: the name's last
// extension replaced by "yaml.tmp", or ".yaml.tmp" appended when the name
// has none (a leading dot starts no extension): ".credentials.yaml" ->
// ".credentials.yaml.tmp", "creds.json" -> "creds.yaml.tmp".
std::filesystem::path credential_temp_path(const std::filesystem::path& path);

// The advisory lock file every writer of `path` holds: the name with
// ".lock" appended.
std::filesystem::path credential_lock_path(const std::filesystem::path& path);

namespace detail {
// How a record stands in a scope map: the variant behind the "kind" tag.
struct TaggedRecord {
  cred::CredentialRecord value;
};
}  // namespace detail

}  // namespace brelm::auth

namespace brelm::serde {

// A grant's payload: any value, taken from YAML through the buffered
// (core-schema typed) form that the tagged record reader holds.
struct GrantPayloadCodec {
  static constexpr std::string_view expected = "any valid JSON value";
  template <class S>
  static Status read(S& s, json::Value& out) {
    if constexpr (requires { s.read_json(); }) {
      auto v = s.read_json();
      if (!v) return Fail(std::move(v).error());
      out = std::move(*v);
    } else {
      auto content = s.buffer();
      if (!content) return Fail(std::move(content).error());
      ContentSource inner(*content, null_text_of(s), /*consume=*/true);
      auto v = inner.read_json();
      if (!v) return Fail(std::move(v).error());
      out = std::move(*v);
    }
    null_non_finite(out);
    return {};
  }
  // JSON has no NaN or infinity: YAML's ".nan" and ".inf" become null.
  static void null_non_finite(json::Value& v);
  template <class W>
  static void write(W& w, const json::Value& v) {
    w.json(v);
  }
};

template <>
struct Describe<protocol::credentials::ApiKeyRecord> {
  using T = protocol::credentials::ApiKeyRecord;
  static constexpr RecordOpts record{.name = "ApiKeyRecord"};
  static constexpr auto fields = serde::Fields{field("key", &T::key), field("env", &T::env)};
};
template <>
struct Describe<protocol::credentials::GrantRecord> {
  using T = protocol::credentials::GrantRecord;
  static constexpr RecordOpts record{.name = "GrantRecord"};
  static constexpr auto fields =
      serde::Fields{field<GrantPayloadCodec>("payload", &T::payload)};
};

template <>
struct Describe<auth::detail::TaggedRecord> {
  static constexpr UnionOpts union_{
      .name = "CredentialRecord", .style = Tagging::kInternal, .tag = "kind"};
  static constexpr auto value = &auth::detail::TaggedRecord::value;
  static constexpr std::array variants = {Variant{"api-key"}, Variant{"grant"}};
};

}  // namespace brelm::serde
