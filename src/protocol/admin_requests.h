// Request records of the web API's file, skill, workspace, LLM-route,
// credential and MCP methods, read from the `args` JSON value of a call:
// keys in any order, unknown keys ignored, a missing required field is
// "missing field `name`"; also read from an array of the members in
// declared order. A method without arguments takes `NoArgsRequest`.
// (The two upsert requests carry settings entries and are config's.)
//
// Readers and writers: records.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/core.h>

#include "protocol/credentials.h"
#include "protocol/session_requests.h"
#include "protocol/text.h"
#include "protocol/web_api.h"
#include "serde/describe.h"

namespace brelm::protocol {

// workspace/list, workspace/pick, system/capabilities, llm/models/list,
// llm/connections/list, llm/presets/list, credentials/list-records: null
// (no arguments), an object whose keys are all ignored, or an empty array.
struct NoArgsRequest {
  friend bool operator==(const NoArgsRequest&, const NoArgsRequest&) = default;
};

// ---- files, skills, workspaces ----------------------------------------------------

struct FileReferencesListRequest {
  std::string session_id;
  std::string query;
  friend bool operator==(const FileReferencesListRequest&,
                         const FileReferencesListRequest&) = default;
};

struct SkillsListTag { static constexpr std::string_view kName = "SkillsListRequest"; };
struct SkillsReloadTag { static constexpr std::string_view kName = "SkillsReloadRequest"; };
using SkillsListRequest = SessionOnlyRequest<SkillsListTag>;
using SkillsReloadRequest = SessionOnlyRequest<SkillsReloadTag>;

// Without a path, the browse starts at the user's home.
struct WorkspaceBrowseRequest {
  std::optional<std::string> path;
  friend bool operator==(const WorkspaceBrowseRequest&, const WorkspaceBrowseRequest&) = default;
};

// The requests that name one workspace path and nothing else.
template <class Tag>
struct PathRequest {
  std::string path;
  friend bool operator==(const PathRequest&, const PathRequest&) = default;
};
struct WorkspaceAddTag { static constexpr std::string_view kName = "WorkspaceAddRequest"; };
struct WorkspaceRemoveTag { static constexpr std::string_view kName = "WorkspaceRemoveRequest"; };
using WorkspaceAddRequest = PathRequest<WorkspaceAddTag>;
using WorkspaceRemoveRequest = PathRequest<WorkspaceRemoveTag>;

struct WorkspaceRenameRequest {
  std::string path;
  std::string name;
  friend bool operator==(const WorkspaceRenameRequest&, const WorkspaceRenameRequest&) = default;
};

// ---- LLM routes -------------------------------------------------------------------

// The requests that name one route by its id.
template <class Tag>
struct RouteIdRequest {
  std::string id;
  friend bool operator==(const RouteIdRequest&, const RouteIdRequest&) = default;
};
struct RoutesDeleteTag { static constexpr std::string_view kName = "RoutesDeleteRequest"; };
struct RoutesRefreshTag { static constexpr std::string_view kName = "RoutesRefreshModelsRequest"; };
using RoutesDeleteRequest = RouteIdRequest<RoutesDeleteTag>;
using RoutesRefreshModelsRequest = RouteIdRequest<RoutesRefreshTag>;

// ---- credentials --------------------------------------------------------------------

struct CredentialsDeleteRecordRequest {
  std::string scope;
  std::string id;
  friend bool operator==(const CredentialsDeleteRecordRequest&,
                         const CredentialsDeleteRecordRequest&) = default;
};

// `value` is a secret: never logged (the formatter below hides it).
struct CredentialsSetApiKeyRequest {
  std::string key_ref;
  std::string value;
  friend bool operator==(const CredentialsSetApiKeyRequest&,
                         const CredentialsSetApiKeyRequest&) = default;
};

struct CredentialsUnsetApiKeyRequest {
  std::string key_ref;
  friend bool operator==(const CredentialsUnsetApiKeyRequest&,
                         const CredentialsUnsetApiKeyRequest&) = default;
};

// `provider` names the LLM provider when `target` is "provider"; whether
// it may be missing is the method's check.
struct CredentialsSignOutRequest {
  CredentialTarget target = CredentialTarget::kProvider;
  std::optional<std::string> provider;
  friend bool operator==(const CredentialsSignOutRequest&,
                         const CredentialsSignOutRequest&) = default;
};

// The token set as the client sends it; the method turns it into an
// `OAuthTokenSet` at once (`OAuthTokenSet::from_wire`), so that an expiry
// given as `expires_in` counts from the request.
struct CredentialsStoreGrantRequest {
  CredentialTarget target = CredentialTarget::kProvider;
  std::optional<std::string> provider;
  credentials::OAuthTokenSetWire token_set;
  friend bool operator==(const CredentialsStoreGrantRequest&,
                         const CredentialsStoreGrantRequest&) = default;
};

// ---- MCP administration -------------------------------------------------------------

// The requests that may name a workspace whose project servers they concern.
template <class Tag>
struct WorkspaceScopedRequest {
  std::optional<std::string> workspace;
  friend bool operator==(const WorkspaceScopedRequest&, const WorkspaceScopedRequest&) = default;
};
struct McpListTag { static constexpr std::string_view kName = "McpListRequest"; };
struct McpReloadTag { static constexpr std::string_view kName = "McpReloadRequest"; };
using McpListRequest = WorkspaceScopedRequest<McpListTag>;
using McpReloadRequest = WorkspaceScopedRequest<McpReloadTag>;

// The requests that name one server and nothing else.
template <class Tag>
struct ServerNameRequest {
  std::string name;
  friend bool operator==(const ServerNameRequest&, const ServerNameRequest&) = default;
};
struct McpDeleteTag { static constexpr std::string_view kName = "McpDeleteRequest"; };
struct McpReconnectTag { static constexpr std::string_view kName = "McpReconnectRequest"; };
struct McpAuthTag { static constexpr std::string_view kName = "McpAuthRequest"; };
struct McpSignOutTag { static constexpr std::string_view kName = "McpSignOutRequest"; };
using McpDeleteRequest = ServerNameRequest<McpDeleteTag>;
using McpReconnectRequest = ServerNameRequest<McpReconnectTag>;
using McpAuthRequest = ServerNameRequest<McpAuthTag>;
using McpSignOutRequest = ServerNameRequest<McpSignOutTag>;

struct McpGetRequest {
  std::string name;
  std::optional<std::string> workspace;
  friend bool operator==(const McpGetRequest&, const McpGetRequest&) = default;
};

struct McpEnableRequest {
  std::string name;
  bool enabled = false;
  friend bool operator==(const McpEnableRequest&, const McpEnableRequest&) = default;
};

// The end of a browser sign-in. `code`, `code_verifier` and
// `client_secret` are secrets: never logged.
struct McpAuthCompleteRequest {
  std::string name;
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  friend bool operator==(const McpAuthCompleteRequest&, const McpAuthCompleteRequest&) = default;
};

struct McpApproveProjectRequest {
  std::string workspace;
  std::string name;
  std::string hash;
  friend bool operator==(const McpApproveProjectRequest&,
                         const McpApproveProjectRequest&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::NoArgsRequest> {
  static constexpr RecordOpts record{.name = "NoArgsRequest"};
  static constexpr auto fields = serde::Fields{};
};
// Null stands for "no arguments" (an RPC call without `args`).
template <>
struct Codec<protocol::NoArgsRequest> {
  template <class S>
  static Status read(S& s, protocol::NoArgsRequest& out) {
    auto n = s.take_null();
    if (!n) return Fail(std::move(n).error());
    if (*n) return {};
    return read_record(s, out);
  }
  template <class W>
  static void write(W& w, const protocol::NoArgsRequest& v) {
    write_record(w, v);
  }
};

template <>
struct Describe<protocol::FileReferencesListRequest> {
  using T = protocol::FileReferencesListRequest;
  static constexpr RecordOpts record{.name = "FileReferencesListRequest"};
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                            protocol::text_field("query", &T::query)};
};

template <>
struct Describe<protocol::WorkspaceBrowseRequest> {
  static constexpr RecordOpts record{.name = "WorkspaceBrowseRequest"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("path", &protocol::WorkspaceBrowseRequest::path)};
};

template <class Tag>
struct Describe<protocol::PathRequest<Tag>> {
  static constexpr RecordOpts record{.name = Tag::kName};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("path", &protocol::PathRequest<Tag>::path)};
};

template <>
struct Describe<protocol::WorkspaceRenameRequest> {
  using T = protocol::WorkspaceRenameRequest;
  static constexpr RecordOpts record{.name = "WorkspaceRenameRequest"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("path", &T::path), protocol::text_field("name", &T::name)};
};

template <class Tag>
struct Describe<protocol::RouteIdRequest<Tag>> {
  static constexpr RecordOpts record{.name = Tag::kName};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("id", &protocol::RouteIdRequest<Tag>::id)};
};

template <>
struct Describe<protocol::CredentialsDeleteRecordRequest> {
  using T = protocol::CredentialsDeleteRecordRequest;
  static constexpr RecordOpts record{.name = "CredentialsDeleteRecordRequest"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("scope", &T::scope), protocol::text_field("id", &T::id)};
};

template <>
struct Describe<protocol::CredentialsSetApiKeyRequest> {
  using T = protocol::CredentialsSetApiKeyRequest;
  static constexpr RecordOpts record{.name = "CredentialsSetApiKeyRequest"};
  static constexpr auto fields = serde::Fields{protocol::text_field("key_ref", &T::key_ref),
                                            protocol::text_field("value", &T::value)};
};

template <>
struct Describe<protocol::CredentialsUnsetApiKeyRequest> {
  static constexpr RecordOpts record{.name = "CredentialsUnsetApiKeyRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("key_ref", &protocol::CredentialsUnsetApiKeyRequest::key_ref)};
};

template <>
struct Describe<protocol::CredentialsSignOutRequest> {
  using T = protocol::CredentialsSignOutRequest;
  static constexpr RecordOpts record{.name = "CredentialsSignOutRequest"};
  static constexpr auto fields =
      serde::Fields{field("target", &T::target), protocol::text_field("provider", &T::provider)};
};

template <>
struct Describe<protocol::CredentialsStoreGrantRequest> {
  using T = protocol::CredentialsStoreGrantRequest;
  static constexpr RecordOpts record{.name = "CredentialsStoreGrantRequest"};
  static constexpr auto fields = serde::Fields{
      field("target", &T::target),
      protocol::text_field("provider", &T::provider),
      field("token_set", &T::token_set),
  };
};

template <class Tag>
struct Describe<protocol::WorkspaceScopedRequest<Tag>> {
  static constexpr RecordOpts record{.name = Tag::kName};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("workspace", &protocol::WorkspaceScopedRequest<Tag>::workspace)};
};

template <class Tag>
struct Describe<protocol::ServerNameRequest<Tag>> {
  static constexpr RecordOpts record{.name = Tag::kName};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("name", &protocol::ServerNameRequest<Tag>::name)};
};

template <>
struct Describe<protocol::McpGetRequest> {
  using T = protocol::McpGetRequest;
  static constexpr RecordOpts record{.name = "McpGetRequest"};
  static constexpr auto fields = serde::Fields{protocol::text_field("name", &T::name),
                                            protocol::text_field("workspace", &T::workspace)};
};

template <>
struct Describe<protocol::McpEnableRequest> {
  using T = protocol::McpEnableRequest;
  static constexpr RecordOpts record{.name = "McpEnableRequest"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("name", &T::name), field("enabled", &T::enabled)};
};

template <>
struct Describe<protocol::McpAuthCompleteRequest> {
  using T = protocol::McpAuthCompleteRequest;
  static constexpr RecordOpts record{.name = "McpAuthCompleteRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("name", &T::name),
      protocol::text_field("code", &T::code),
      protocol::text_field("code_verifier", &T::code_verifier),
      protocol::text_field("redirect_uri", &T::redirect_uri),
      protocol::text_field("token_url", &T::token_url),
      protocol::text_field("client_id", &T::client_id),
      protocol::text_field("client_secret", &T::client_secret),
  };
};

template <>
struct Describe<protocol::McpApproveProjectRequest> {
  using T = protocol::McpApproveProjectRequest;
  static constexpr RecordOpts record{.name = "McpApproveProjectRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("workspace", &T::workspace),
      protocol::text_field("name", &T::name),
      protocol::text_field("hash", &T::hash),
  };
};

}  // namespace brelm::serde

// Debug and log renderings of the requests that carry secrets (defined in
// admin_requests.cc, so that includers do not expand them).
template <>
struct fmt::formatter<brelm::protocol::CredentialsSetApiKeyRequest>
    : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::CredentialsSetApiKeyRequest& r,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<brelm::protocol::McpAuthCompleteRequest> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::McpAuthCompleteRequest& r,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<brelm::protocol::CredentialsStoreGrantRequest>
    : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::CredentialsStoreGrantRequest& r,
                                       fmt::format_context& ctx) const;
};
