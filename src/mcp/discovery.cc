/*
 * Finds the OAuth endpoints of an MCP server in two fetches: the server's protected-resource
 * document names an authorization server, whose own metadata document then gives the endpoints.
 * Both addresses come from `well_known_url`, and `get_json` keeps "not found" apart from failure,
 * so that `discover` can fall back on a 404 and stop on any error. `parse_resource_metadata`
 * stands apart from that path: it reads a metadata URL out of an authentication challenge.
 */
#include "mcp/discovery.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "http/url.h"
#include "log/log.h"
#include "mcp/json_endpoint.h"
#include "mcp_client/url.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
template <class T>
using Async = boost::asio::awaitable<T>;

// For other schemes -1 equals no real port, so an explicit port is kept in the built URL.
int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

// The path of a parsed URL's serialisation: from the first "/" after the
// authority up to the query or fragment.
std::string_view path_of(std::string_view text) {
  auto authority = text.find("://");
  if (authority == std::string_view::npos) return {};
  auto start = text.find('/', authority + 3);
  if (start == std::string_view::npos) return {};
  // The result is a view into `text` and is valid only as long as the caller's string.
  std::string_view path = text.substr(start);
  return path.substr(0, path.find_first_of("?#"));
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits at commas and white space outside quotes. `Bearer error="a, b", x=1` gives `Bearer`,
// `error="a, b"` and `x=1`; the quotes stay in the token for the caller to strip.
std::vector<std::string> challenge_tokens(std::string_view challenge) {
  std::vector<std::string> tokens;
  std::string current;
  // Empty pieces are dropped, so a comma followed by a space ends one token, not two.
  auto finish = [&] {
    std::string_view t = base::trim_white_space(current);
    if (!t.empty()) tokens.emplace_back(t);
    current.clear();
  };
  bool quoted = false;
  bool escaped = false;
  for (char32_t c : base::to_scalars(challenge)) {
    if (quoted) {
      // The character after a backslash is taken literally and the backslash is dropped, so an
      // escaped quote does not end the quoted part.
      if (escaped) {
        base::append_utf8(current, c);
        escaped = false;
      } else if (c == U'\\') {
        escaped = true;
      } else {
        base::append_utf8(current, c);
        if (c == U'"') quoted = false;
      }
      continue;
    }
    if (c == U',' || base::is_white_space(c)) {
      finish();
    } else {
      base::append_utf8(current, c);
      if (c == U'"') quoted = true;
    }
  }
  // The last token has no separator after it. A quote that is never closed also ends here, with
  // the rest of the text in one token.
  finish();
  return tokens;
}

// Valid JSON of the wrong shape is reported as a parse error too.
template <class T>
McpResult<T> read_document(const json::Value& doc) {
  auto r = serde::from_value<T>(doc);
  if (!r) return base::Fail(McpError::json_rpc_parse(r.error().display()));
  return std::move(*r);
}

}  // namespace

McpResult<std::shared_ptr<DefaultDiscoveryClient>> DefaultDiscoveryClient::create(
    boost::asio::any_io_executor executor, DiscoveryOptions options) {
  // The options are read here before they are moved into the client below, which needs them later
  // for the reply limit.
  auto client = detail::bounded_client(std::move(executor), options.tls, options.timeout,
                                       "discovery", options.redirect_policy);
  if (!client) return base::Fail(std::move(client).error());
  return std::shared_ptr<DefaultDiscoveryClient>(
      new DefaultDiscoveryClient(std::move(*client), std::move(options)));
}

// An empty optional means 404 and nothing else; transport failures and unusable answers are
// errors.
Async<McpResult<std::optional<json::Value>>> DefaultDiscoveryClient::get_json(std::string url) {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.max_body_bytes = options_.max_reply_bytes;
  // A reply over the limit fails instead of being cut short, so a partial document never reaches
  // the parser.
  req.on_cap = http::SizeCapMode::kFail;
  auto response = co_await client_->send(std::move(req));
  if (!response) {
    co_return base::Fail(
        McpError::auth(fmt::format("discovery HTTP error: {}", response.error().message)));
  }
  const int status = response->status();
  // Tested before the body is read, since a 404 page need not be JSON.
  if (status == 404) co_return std::optional<json::Value>{};
  auto body = co_await response->read_all();
  auto value = detail::json_answer(status, body, "discovery", "parse error");
  if (!value) co_return base::Fail(std::move(value).error());
  co_return std::optional<json::Value>(std::move(*value));
}

// Puts the well-known part between the authority and the server's path: for the path "/mcp/" the
// result ends in `well_known` followed by "/mcp". Query and fragment are left out.
McpResult<std::string> well_known_url(std::string_view server_url, std::string_view well_known) {
  auto url = http::parse_url(server_url);
  if (!url) {
    return base::Fail(
        McpError::auth(fmt::format("invalid server URL '{}': {}", server_url, url.error())));
  }
  if (url->host.empty()) {
    return base::Fail(McpError::auth(fmt::format("server URL '{}' has no host", server_url)));
  }
  std::string host = url->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out = url->scheme + "://" + host;
  // Port 443 under https is omitted, 8443 is kept.
  if (url->port && *url->port != default_port(url->scheme)) out += fmt::format(":{}", *url->port);
  out += well_known;
  // Trailing slashes are removed from the path, so a bare "/" adds nothing.
  std::string_view path = path_of(url->text);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out += path;
  return out;
}

// Returns the first usable value. A parameter with a bad URL is skipped, and a later one can still
// match.
std::optional<std::string> parse_resource_metadata(std::string_view challenge) {
  for (const std::string& token : challenge_tokens(challenge)) {
    auto eq = token.find('=');
    // Scheme words such as `Bearer` have no "=". The split is at the first one, so the value may
    // contain more.
    if (eq == std::string::npos) continue;
    std::string_view name = base::trim_white_space(std::string_view(token).substr(0, eq));
    if (!ascii_iequals(name, "resource_metadata")) continue;
    std::string_view value = base::trim_white_space(std::string_view(token).substr(eq + 1));
    // The length check keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    auto url = http::parse_url(value);
    if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) continue;
    // Returns the text as the server wrote it, not the parsed form.
    return std::string(value);
  }
  return std::nullopt;
}

// `client` is held by reference across the suspensions and must outlive the coroutine; the URL is
// its own copy.
Async<McpResult<Discovered>> discover(DiscoveryClient& client, std::string server_url) {
  // The base may also serve as the authorization server's URL, to which paths are appended below,
  // so it must not end in a query.
  const std::string base = mcp_client::strip_query_and_fragment(server_url);
  auto resource_url = well_known_url(base, kProtectedResourcePath);
  if (!resource_url) co_return base::Fail(std::move(resource_url).error());
  auto resource_doc = co_await client.get_json(*resource_url);
  if (!resource_doc) co_return base::Fail(std::move(resource_doc).error());
  // Stays the server itself if the document is missing or lists no authorization server; otherwise
  // the first listed one is used.
  std::string as_url = base;
  if (*resource_doc) {
    auto resource = read_document<ProtectedResourceMetadata>(**resource_doc);
    if (!resource) co_return base::Fail(std::move(resource).error());
    if (!resource->authorization_servers.empty()) as_url = resource->authorization_servers.front();
  }
  auto metadata_url = well_known_url(as_url, kAuthServerPath);
  if (!metadata_url) co_return base::Fail(std::move(metadata_url).error());
  auto metadata_doc = co_await client.get_json(*metadata_url);
  if (!metadata_doc) co_return base::Fail(std::move(metadata_doc).error());
  // Only a 404 leads to the default endpoints; every other failure has returned above.
  if (!*metadata_doc) {
    BRELM_DEBUG("mcp_client::oauth::discovery",
                "authorization server metadata not found -- using defaults",
                {{"as_url", *metadata_url}});
    ServerMetadata defaults;
    // Both endpoints are built before `as_url` is moved into the result.
    defaults.authorization_endpoint = as_url + "/authorize";
    defaults.token_endpoint = as_url + "/token";
    co_return Discovered{std::move(as_url), std::move(defaults)};
  }
  auto metadata = read_document<ServerMetadata>(**metadata_doc);
  if (!metadata) co_return base::Fail(std::move(metadata).error());
  co_return Discovered{std::move(as_url), std::move(*metadata)};
}

}  // namespace brelm::mcp
