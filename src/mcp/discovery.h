// Which authorization server protects an MCP server, and where its
// endpoints are: the protected-resource metadata of the MCP server names
// the authorization server (else the MCP server is its own), whose metadata
// names the endpoints (else "<as>/authorize" and "<as>/token").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "json/value.h"
#include "mcp_client/transport.h"
#include "serde/serde.h"

namespace brelm::mcp {

struct ProtectedResourceMetadata {
  std::vector<std::string> authorization_servers;
  std::optional<std::string> resource;
};

struct ServerMetadata {
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::optional<std::string> issuer;
  friend bool operator==(const ServerMetadata&, const ServerMetadata&) = default;
};

struct Discovered {
  std::string as_url;  // the authorization server, as found
  ServerMetadata metadata;
};

// GETs JSON documents; nullopt is the not-found answer (404).
class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  virtual boost::asio::awaitable<mcp_client::McpResult<std::optional<json::Value>>> get_json(
      std::string url) = 0;
};

struct DiscoveryOptions {
  http::TlsTrust tls;  // usually http::tls_policy::snapshot()
  std::chrono::milliseconds timeout{30'000};  // the whole request
  std::uint64_t max_reply_bytes = 1024 * 1024;
  // Empty: a redirect is returned as it is, not followed.
  http::RedirectPolicy redirect_policy{};
};

class DefaultDiscoveryClient final : public DiscoveryClient {
 public:
  static mcp_client::McpResult<std::shared_ptr<DefaultDiscoveryClient>> create(
      boost::asio::any_io_executor executor, DiscoveryOptions options);

  // "discovery HTTP error: ...", "discovery parse error: ..." or
  // "discovery failed: HTTP <status> <reason>: <body>".
  boost::asio::awaitable<mcp_client::McpResult<std::optional<json::Value>>> get_json(
      std::string url) override;

 private:
  DefaultDiscoveryClient(std::shared_ptr<http::Client> client, DiscoveryOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}
  std::shared_ptr<http::Client> client_;
  DiscoveryOptions options_;
};

inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";
inline constexpr std::string_view kAuthServerPath = "/.well-known/oauth-authorization-server";

// scheme://host[:port] + well_known + the server's path without trailing
// "/" (query, fragment and user info dropped; a default port left out).
mcp_client::McpResult<std::string> well_known_url(std::string_view server_url,
                                                  std::string_view well_known);

// The resource_metadata parameter of a WWW-Authenticate challenge, when it
// is an absolute http(s) URL with a host; the first such wins.
std::optional<std::string> parse_resource_metadata(std::string_view challenge);

boost::asio::awaitable<mcp_client::McpResult<Discovered>> discover(DiscoveryClient& client,
                                                                   std::string server_url);

}  // namespace brelm::mcp

namespace brelm::serde {

template <>
struct Describe<mcp::ProtectedResourceMetadata> {
  using T = mcp::ProtectedResourceMetadata;
  static constexpr RecordOpts record{.name = "ProtectedResourceMetadata"};
  static constexpr auto fields = serde::Fields{
      field("authorization_servers", &T::authorization_servers).defaulted(),
      field("resource", &T::resource),
  };
};

template <>
struct Describe<mcp::ServerMetadata> {
  using T = mcp::ServerMetadata;
  static constexpr RecordOpts record{.name = "ServerMetadata"};
  static constexpr auto fields = serde::Fields{
      field("authorization_endpoint", &T::authorization_endpoint),
      field("token_endpoint", &T::token_endpoint),
      field("registration_endpoint", &T::registration_endpoint),
      field("revocation_endpoint", &T::revocation_endpoint),
      field("grant_types_supported", &T::grant_types_supported).defaulted(),
      field("response_types_supported", &T::response_types_supported).defaulted(),
      field("code_challenge_methods_supported", &T::code_challenge_methods_supported).defaulted(),
      field("issuer", &T::issuer),
  };
};

}  // namespace brelm::serde
