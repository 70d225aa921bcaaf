// A loopback OAuth authorization server and an MCP server it protects, both
// on one LoopbackServer, for tests of MCP sign-in, token storage and
// bearer use:
//
//   GET  /.well-known/oauth-protected-resource/mcp   resource metadata naming <base>/as
//   GET  /.well-known/oauth-authorization-server/as  endpoints <base>/as/authorize, <base>/as/token
//   POST /as/token  authorization_code (code kCode only), refresh_token (a refresh
//                   token it issued), client_credentials: a new access token
//                   "access-<n>" with refresh token "refresh-<n>", 3600 s
//   POST /mcp       401 with `Bearer resource_metadata="<metadata url>"` unless
//                   the request carries "Authorization: Bearer <a token it issued>";
//                   otherwise JSON-RPC: initialize, ping, tools/list (one tool
//                   "whoami"), tools/call (the caller's token as text),
//                   notifications answered 202.
//
// Either metadata document can be switched off (404). Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace brelm::testing {

class OAuthMcpPeer {
 public:
  static constexpr std::string_view kCode = "the-code";

  OAuthMcpPeer();

  std::string url(std::string_view path) const { return server_.url(path); }
  std::string mcp_url() const { return server_.url("/mcp"); }
  std::string token_url() const { return server_.url("/as/token"); }
  std::string resource_metadata_url() const {
    return server_.url("/.well-known/oauth-protected-resource/mcp");
  }

  // Tokens issued so far stop being accepted.
  void revoke_all();
  // Answer 404 for the resource metadata (the MCP server is then its own
  // authorization server) or for the authorization server's metadata.
  void hide_metadata(bool resource, bool auth_server);
  // Bodies of the token endpoint's requests, in order.
  std::vector<std::string> token_forms() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply answer(const RecordedRequest& request);
  Reply token(const RecordedRequest& request);
  Reply mcp(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::set<std::string> access_;
  std::set<std::string> refresh_;
  int issued_ = 0;
  bool hide_resource_ = false;
  bool hide_auth_server_ = false;
  LoopbackServer server_;  // last: its threads stop before the fields above go
};

}  // namespace brelm::testing
