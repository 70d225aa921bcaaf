/*
 * Converts credential file text to a CredentialDocument and back, and derives the names of the
 * temporary and lock files beside it. Reading feeds the YAML through a cursor into the document's
 * field table, and the entries of the four record maps go through RecordCodec to the union tagged
 * by `kind`. Messages of that field reader pass through without_found_value before they are
 * returned. Writing uses the same table.
 */
#include "auth/credential_file.h"

#include <cmath>

#include "yaml/emitter.h"

namespace brelm::auth {

namespace {

// A record map's value: the tagged record, read and written through the
// union declaration.
struct RecordCodec {
  static constexpr std::string_view expected = "internally tagged enum CredentialRecord";
  template <class S>
  static serde::Status read(S& s, cred::CredentialRecord& out) {
    // Reads into a local first, so `out` keeps its old value when the read fails.
    detail::TaggedRecord r;
    if (auto st = serde::Codec<detail::TaggedRecord>::read(s, r); !st) return st;
    out = std::move(r.value);
    return {};
  }
  template <class W>
  static void write(W& w, const cred::CredentialRecord& v) {
    serde::Codec<detail::TaggedRecord>::write(w, detail::TaggedRecord{v});
  }
};

using RecordMapCodec = serde::StringMapCodec<cred::CredentialRecord, RecordCodec>;

// The reader's messages quote the value they found ("invalid type: integer
// `12345`, expected a string"): in this file that value may be a secret, so
// the message keeps only its kind.
std::string without_found_value(std::string message) {
  // "invalid type: integer `12345`, expected a string" has its found part between the head and ",
  // expected "; it becomes "invalid type: integer (value not shown), expected a string".
  for (std::string_view head : {"invalid type: ", "invalid value: "}) {
    const size_t at = message.find(head);
    if (at == std::string::npos) continue;
    const size_t from = at + head.size();
    // Searched from the end, because the quoted value may itself contain ", expected "; the first
    // match would leave the rest of the value in the message.
    const size_t to = message.rfind(", expected ");
    if (to == std::string::npos || to < from) continue;
    const std::string_view found = std::string_view(message).substr(from, to - from);
    for (std::string_view kind : {"string", "integer", "floating point", "boolean"}) {
      if (found.starts_with(kind) && found.size() > kind.size() && found[kind.size()] == ' ') {
        message.replace(from, to - from, std::string(kind) + " (value not shown)");
        break;
      }
    }
    break;
  }
  return message;
}

}  // namespace

}  // namespace brelm::auth

namespace brelm::serde {

template <>
struct Describe<auth::CredentialDocument> {
  using T = auth::CredentialDocument;
  static constexpr RecordOpts record{.name = "CredentialDocument"};
  // `llm:` with nothing after it reads as an empty map, while an explicit `llm: ~` is an error. A
  // missing `version` keeps the member's initial 1.
  static constexpr auto fields = serde::Fields{
      field("version", &T::version).defaulted(),
      field("api_keys", &T::api_keys).default_or_empty().write_if_non_empty(),
      field<auth::RecordMapCodec>("user", &T::user).default_or_empty().write_if_non_empty(),
      field<auth::RecordMapCodec>("llm", &T::llm).default_or_empty().write_if_non_empty(),
      field<auth::RecordMapCodec>("mcp", &T::mcp).default_or_empty().write_if_non_empty(),
      field<auth::RecordMapCodec>("app", &T::app).default_or_empty().write_if_non_empty(),
  };
};

// Works in place and descends through arrays and objects, so {v: .nan} becomes {v: null} at any
// depth.
void GrantPayloadCodec::null_non_finite(json::Value& v) {
  if (v.is_f64() && !std::isfinite(v.as_f64())) {
    v = json::Value();
  } else if (v.is_array()) {
    for (json::Value& item : v.as_array()) null_non_finite(item);
  } else if (v.is_object()) {
    for (auto& [key, item] : v.as_object()) null_non_finite(item);
  }
}

}  // namespace brelm::serde

namespace brelm::auth {

RecordMap& CredentialDocument::scope(cred::CredentialScope s) {
  // Dropping const is valid here because this overload runs on a non-const document; the switch
  // then exists only once.
  return const_cast<RecordMap&>(std::as_const(*this).scope(s));
}

const RecordMap& CredentialDocument::scope(cred::CredentialScope s) const {
  switch (s) {
    case cred::CredentialScope::kUser: return user;
    case cred::CredentialScope::kLlm: return llm;
    case cred::CredentialScope::kMcp: return mcp;
    case cred::CredentialScope::kApp: return app;
  }
  // Reached only when `s` equals none of the values above.
  return app;
}

base::Result<CredentialDocument, std::string> read_credential_document(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  yaml::Cursor cur(doc);
  serde::YamlSource src(cur);
  CredentialDocument out;
  auto empty = src.take_empty();
  if (!empty) return base::Fail(without_found_value(empty.error().display()));
  // Text without content skips the field reader, so `out` keeps its defaults: version 1 and empty
  // maps.
  if (!*empty) {
    if (auto st = serde::read(src, out); !st) {
      return base::Fail(without_found_value(st.error().display()));
    }
  }
  if (auto fin = doc.finish(); !fin) {
    // A syntax error after the part read, or a second document.
    const yaml::Error& e = fin.error();
    serde::Error err(e.message);
    if (e.mark) err.position = serde::Position{e.mark->line, e.mark->column};
    return base::Fail(err.display());
  }
  return out;
}

base::Result<std::string, std::string> write_credential_document(const CredentialDocument& doc) {
  auto text = yaml::emit(serde::to_yaml(doc));
  if (!text) return base::Fail(text.error().message);
  return std::move(*text);
}

std::filesystem::path credential_temp_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // ".hidden" has its only dot at 0 and gets the suffix appended. ".credentials.yaml" has its last
  // dot at 12, so the first 12 characters stay and ".yaml.tmp" follows.
  if (dot == std::string::npos || dot == 0) {
    name += ".yaml.tmp";
  } else {
    name = name.substr(0, dot) + ".yaml.tmp";
  }
  return path.parent_path() / name;
}

std::filesystem::path credential_lock_path(const std::filesystem::path& path) {
  return path.parent_path() / (path.filename().string() + ".lock");
}

}  // namespace brelm::auth
