/*
 * Plays both sides of a bearer-token sign-in over one loopback server. A request enters through
 * answer, which routes it by method and target; token adds to the sets of live tokens, and mcp
 * looks the caller's token up in them. The handler shares those sets, the counter and the two hide
 * flags with the test's own calls, so they are used under mu_.
 */
#include "tests/support/oauth_mcp_peer.h"

#include <map>
#include <regex>

namespace brelm::testing {
namespace {

// A '+' becomes a space and %XX a byte, so "a%2Bb+c" gives "a+b c". A '%' with fewer than two
// characters after it is copied as it stands.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped separator stays in its value: "code=a%26b"
// gives "a&b". A pair without '=' is skipped, and the last of a repeated key wins.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

Reply json(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

}  // namespace

OAuthMcpPeer::OAuthMcpPeer() {
  server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// Refresh tokens stay valid, so a client can still trade one for a new access token. The counter
// runs on, so a revoked name is not issued again.
void OAuthMcpPeer::revoke_all() {
  std::lock_guard lock(mu_);
  access_.clear();
}

void OAuthMcpPeer::hide_metadata(bool resource, bool auth_server) {
  std::lock_guard lock(mu_);
  hide_resource_ = resource;
  hide_auth_server_ = auth_server;
}

// The bodies are still form-encoded, and those of refused requests are among them.
std::vector<std::string> OAuthMcpPeer::token_forms() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) {
    if (r.method == "POST" && r.target == "/as/token") out.push_back(r.body);
  }
  return out;
}

Reply OAuthMcpPeer::answer(const RecordedRequest& r) {
  bool hide_resource = false;
  bool hide_auth_server = false;
  {
    // The flags are copied and the lock released before routing, because token and mcp lock mu_
    // themselves and std::mutex cannot be taken twice by one thread.
    std::lock_guard lock(mu_);
    hide_resource = hide_resource_;
    hide_auth_server = hide_auth_server_;
  }
  if (r.method == "GET" && r.target == "/.well-known/oauth-protected-resource/mcp") {
    if (hide_resource) return Reply::text(404, "");
    return json(200, R"({"resource":")" + mcp_url() + R"(","authorization_servers":[")" +
                         server_.url("/as") + R"("]})");
  }
  if (r.method == "GET" && r.target == "/.well-known/oauth-authorization-server/as") {
    if (hide_auth_server) return Reply::text(404, "");
    return json(200, R"({"issuer":")" + server_.url("/as") + R"(","authorization_endpoint":")" +
                         server_.url("/as/authorize") + R"(","token_endpoint":")" +
                         token_url() + R"(","code_challenge_methods_supported":["S256"]})");
  }
  if (r.method == "POST" && r.target == "/as/token") return token(r);
  // Passed on for any method, so a request without a valid token gets 401 before its method is
  // looked at.
  if (r.target == "/mcp") return mcp(r);
  return Reply::text(404, "");
}

Reply OAuthMcpPeer::token(const RecordedRequest& r) {
  auto form = parse_form(r.body);
  const std::string grant = form["grant_type"];
  std::lock_guard lock(mu_);
  bool ok = false;
  // A field missing from the form reads as "". The verifier only has to be present; it is not
  // compared with a challenge.
  if (grant == "authorization_code") ok = form["code"] == kCode && !form["code_verifier"].empty();
  // Erasing makes a refresh token good for one use. The first grant issues refresh-1; trading it
  // in gives access-2 and refresh-2, and sending refresh-1 again gets 400. access-1 stays accepted
  // until revoke_all.
  if (grant == "refresh_token") ok = refresh_.erase(form["refresh_token"]) == 1;
  if (grant == "client_credentials") ok = !form["client_secret"].empty();
  if (!ok) return json(400, R"({"error":"invalid_grant"})");
  const std::string n = std::to_string(++issued_);
  access_.insert("access-" + n);
  refresh_.insert("refresh-" + n);
  return json(200, R"({"access_token":"access-)" + n + R"(","refresh_token":"refresh-)" + n +
                       R"(","expires_in":3600,"token_type":"Bearer"})");
}

Reply OAuthMcpPeer::mcp(const RecordedRequest& r) {
  std::string token;
  // Without a header that starts with exactly "Bearer ", the token stays empty. Such a token is
  // not in access_, since issued names begin with "access-".
  if (auto auth = r.header("authorization"); auth && auth->rfind("Bearer ", 0) == 0) {
    token = auth->substr(7);
  }
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    accepted = access_.contains(token);
  }
  if (!accepted) {
    return Reply::text(401, "")
        .header("WWW-Authenticate",
                "Bearer error=\"invalid_token\", resource_metadata=\"" + resource_metadata_url() +
                    "\"");
  }
  if (r.method != "POST") return Reply::text(405, "");
  static const std::regex kMethod(R"re("method":"([^"]+)")re");
  static const std::regex kId(R"re("id":(\d+))re");
  std::smatch method;
  std::smatch id;
  if (!std::regex_search(r.body, method, kMethod)) return json(400, "{}");
  // A message without a numeric id is taken as a notification, which gets no JSON-RPC body.
  if (!std::regex_search(r.body, id, kId)) return Reply::text(202, "");
  std::string result = "{}";
  const std::string m = method[1];
  if (m == "initialize") {
    result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
             R"("serverInfo":{"name":"oauth-peer","version":"1"}})";
  } else if (m == "tools/list") {
    result = R"({"tools":[{"name":"whoami","inputSchema":{"type":"object"}}]})";
  } else if (m == "tools/call") {
    // Echoing the token shows a test which one the client used. It needs no JSON escaping, as an
    // accepted token is "access-" and a number.
    result = R"({"content":[{"type":"text","text":")" + token + R"("}]})";
  } else if (m != "ping") {
    // An unknown method is a JSON-RPC error, so the HTTP status stays 200. For ping, `result`
    // keeps its initial "{}".
    return json(200, R"({"jsonrpc":"2.0","id":)" + id[1].str() +
                         R"(,"error":{"code":-32601,"message":"Method not found"}})");
  }
  return json(200, R"({"jsonrpc":"2.0","id":)" + id[1].str() + R"(,"result":)" + result + "}");
}

}  // namespace brelm::testing
