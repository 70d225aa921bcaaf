/*
 * Fetches one page under checks that run at three points: validate_fetch_url before sending,
 * redirect_guard on each redirect, and filter_addresses on what a host name resolves to.
 * HttpFetch::create installs the last two in the client, so fetch itself calls only the first.
 * After the reply head arrives, fetch settles the body kind, the charset and the declared size
 * before it reads the body. The bytes are then screened for binary data, decoded to UTF-8 and cut
 * to the character limit.
 */
#include "web_tools/http_fetch.h"

#include <boost/system/error_code.hpp>

#include <algorithm>

#include "base/utf8.h"
#include "http/tls_policy.h"
#include "web_tools/address.h"
#include "web_tools/charset.h"

namespace brelm::web_tools {

namespace asio = boost::asio;
using tools::BodyKind;
using tools::FetchedPage;
using tools::WebError;

namespace {

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,text/*;q=0.9,application/json;q=0.8";

// Strips spaces and tabs only. The result is a view into the argument and lives no longer than its
// text.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host of a URL without the brackets of an IPv6 literal.
std::string bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// Yields an address only when the host is written as one, so "[::1]" gives ::1 while "localhost"
// gives nullopt. Names are judged later, by filter_addresses, once they have been resolved.
std::optional<asio::ip::address> literal(std::string_view host) {
  boost::system::error_code ec;
  std::string text = bare(host);
  // A zone index ("fe80::1%eth0") is not part of the address itself.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  // The error_code overload reports a host name as an ordinary failure instead of throwing.
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

bool allowed(const asio::ip::address& a, AddressScope scope) {
  if (is_public_address(a)) return true;
  return scope == AddressScope::kPublicAndLoopbackForTests && a.is_loopback();
}

}  // namespace

base::Result<http::Url, WebError> validate_fetch_url(std::string_view url) {
  // The length comes first, so an oversized URL is neither parsed nor echoed in the error below.
  if (url.size() > kMaxUrlBytes) {
    return base::Fail(WebError::backend("URL exceeds the maximum length of " +
                                        std::to_string(kMaxUrlBytes)));
  }
  auto parsed = http::parse_url(url);
  if (!parsed) {
    return base::Fail(WebError::backend("invalid URL '" + std::string(url) + "': " + parsed.error()));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Fail(WebError::backend("unsupported URL scheme '" + parsed->scheme +
                                        "' \u2014 only http/https allowed"));
  }
  if (!parsed->user.empty() || !parsed->password.empty()) {
    return base::Fail(WebError::backend("credentials in URLs are not allowed"));
  }
  // Takes no AddressScope: a literal loopback address is refused here even when the fetcher's
  // scope admits loopback.
  if (auto a = literal(parsed->host); a && !is_public_address(*a)) {
    return base::Fail(WebError::backend("URL host '" + a->to_string() +
                                        "' is an internal/loopback/link-local address \u2014 "
                                        "fetch denied (SSRF protection)"));
  }
  return std::move(*parsed);
}

base::Result<std::vector<asio::ip::address>, std::string> filter_addresses(
    const std::string& host, std::vector<asio::ip::address> addresses, AddressScope scope) {
  if (addresses.empty()) return base::Fail("hostname '" + host + "' resolved to no addresses");
  for (const auto& a : addresses) {
    if (!allowed(a, scope)) {
      return base::Fail("URL hostname '" + host +
                        "' resolves to a non-public IP address \u2014 fetch denied (SSRF "
                        "protection)");
    }
  }
  return addresses;
}

http::RedirectPolicy redirect_guard(std::uint64_t max_redirects) {
  // The limit is captured by value because the policy outlives this call. Validation runs before
  // the hop count and the origin check, so a redirect to a literal internal address is reported as
  // such.
  return [max_redirects](const http::RedirectAttempt& attempt) -> base::Result<void, std::string> {
    auto target = validate_fetch_url(attempt.target);
    if (!target) return base::Fail(std::move(target).error().message);
    // The list of previous URLs includes the first one. With a limit of 5, the fifth redirect sees
    // 5 entries and passes, the sixth sees 6 and fails.
    if (attempt.previous.size() > max_redirects) {
      return base::Fail("exceeded the maximum of " + std::to_string(max_redirects) + " redirects");
    }
    http::Url from = *target;
    if (!attempt.previous.empty()) {
      auto prev = http::parse_url(attempt.previous.back());
      if (prev) from = std::move(*prev);
    }
    if (target->scheme == from.scheme && target->host == from.host &&
        target->effective_port == from.effective_port) {
      return {};
    }
    return base::Fail("cross-origin redirect to " + target->scheme + "://" + target->host +
                      " is not followed automatically; retry against that URL directly");
  };
}

std::optional<BodyKind> body_kind_of(std::string_view content_type) {
  // Parameters are cut off before the comparison: "Text/HTML; Charset=x" becomes "text/html".
  // Without a semicolon, find returns npos and substr keeps the whole value.
  std::string media = base::ascii_lower(trim_ws(content_type.substr(0, content_type.find(';'))));
  if (media == "text/html" || media == "application/xhtml+xml") return BodyKind::kHtml;
  auto ends_with = [&](std::string_view suffix) {
    return media.size() >= suffix.size() &&
           media.compare(media.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // The suffix tests admit structured types such as application/ld+json and image/svg+xml. An
  // empty media type matches nothing and ends as nullopt.
  if (media.rfind("text/", 0) == 0 || media == "application/xml" || media == "application/json" ||
      ends_with("+json") || ends_with("+xml")) {
    return BodyKind::kText;
  }
  return std::nullopt;
}

// Whether a body its server calls text is binary data (an image, an
// archive): a byte that no text holds (the control bytes that content
// sniffing counts as binary: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F) among
// its first bytes. Text in UTF-16 holds NUL bytes: not judged.
bool binary_body(std::string_view body, Encoding encoding) {
  if (encoding.name == "UTF-16LE" || encoding.name == "UTF-16BE") return false;
  // Only this many leading bytes are examined, so a control byte further on does not refuse the
  // page. Tab, line feed, form feed, carriage return and escape (0x1B) fall between the ranges and
  // pass.
  constexpr std::size_t kJudged = 8192;
  for (const char c : body.substr(0, kJudged)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

// Walks the parameters after the first semicolon and returns the first charset that is not empty,
// in the case it was written: `text/html; a=b; Charset="ISO-8859-1"` gives ISO-8859-1.
std::string charset_label_of(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (semi == std::string_view::npos) return {};
  std::string_view params = content_type.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    std::string_view param = params.substr(0, next);
    // Advances before the parameter is examined, so each continue below still makes progress and
    // the loop ends.
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_lower(trim_ws(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ws(param.substr(eq + 1));
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    // Cuts at the closing quote; an unquoted value has none and is kept whole.
    value = trim_ws(value.substr(0, value.find('"')));
    if (!value.empty()) return std::string(value);
  }
  return {};
}

base::Result<std::shared_ptr<HttpFetch>, WebError> HttpFetch::create(
    asio::any_io_executor executor, FetchLimits limits, AddressScope scope) {
  http::ClientOptions options;
  options.tls = http::tls_policy::snapshot();
  options.use_proxies = false;
  options.user_agent = limits.user_agent;
  // The scope is captured by value, since the client calls this filter long after create has
  // returned.
  options.address_filter = [scope](const std::string& host, std::vector<asio::ip::address> found) {
    return filter_addresses(host, std::move(found), scope);
  };
  // These settings are read from limits before it is moved into the new object below.
  options.redirect_policy = redirect_guard(limits.max_redirects);
  options.timeouts.request = limits.timeout;
  auto client = http::Client::create(std::move(executor), std::move(options));
  if (!client) {
    return base::Fail(WebError::backend(
        "failed to build the protected HTTP client (SSRF resolver + redirect policy + limits) "
        "-- refusing to fall back to an unprotected default client: " +
        client.error().message));
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<HttpFetch>(new HttpFetch(std::move(limits), std::move(*client)));
}

asio::awaitable<base::Result<FetchedPage, WebError>> HttpFetch::fetch(std::string url) {
  auto checked = validate_fetch_url(url);
  if (!checked) co_return base::Fail(std::move(checked).error());

  http::Request request;
  // Sends the text of the URL that was checked, not the caller's string.
  request.url = checked->text;
  request.headers.push_back({"Accept", std::string(kAccept)});
  request.max_body_bytes = limits_.max_bytes;
  // A body over the cap arrives shortened and flagged instead of failing, and the flag is passed
  // on in page.truncated.
  request.on_cap = http::SizeCapMode::kTruncate;
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    const http::HttpError& e = response.error();
    // The cause carries the message written by redirect_guard, or by the address filter in the
    // similar branch below, so the caller sees the actual reason for the refusal.
    if (e.kind == http::ErrorKind::kRedirectRefused && e.cause) {
      co_return base::Fail(WebError::backend(*e.cause));
    }
    if (e.is_timeout()) co_return base::Fail(WebError::aborted("web fetch timed out: " + e.message));
    if (e.kind == http::ErrorKind::kAddressRefused && e.cause) {
      co_return base::Fail(WebError::backend(*e.cause));
    }
    co_return base::Fail(WebError::http(e.message));
  }

  std::string content_type;
  if (auto v = response->headers().first("content-type")) {
    // The value is quoted in error messages, so one holding anything but tabs and printable ASCII
    // is ignored. It then counts as missing and is refused as 'unknown'.
    bool clean = std::all_of(v->begin(), v->end(), [](char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (clean) content_type = std::string(*v);
  }
  auto kind = body_kind_of(content_type);
  if (!kind) {
    co_return base::Fail(WebError::backend("unsupported content type '" +
                                           (content_type.empty() ? std::string("unknown")
                                                                 : content_type) +
                                           "'"));
  }
  // UTF-8 applies only when no charset is named; an unknown label is an error, not a reason to
  // fall back.
  Encoding encoding{"UTF-8"};
  if (std::string label = charset_label_of(content_type); !label.empty()) {
    auto found = encoding_for_label(label);
    if (!found) co_return base::Fail(WebError::backend("unsupported charset '" + label + "'"));
    encoding = *found;
  }
  // A length announced above the limit is refused before the body is read. A body without a
  // declared length goes on and is truncated at the same limit.
  if (auto declared = response->content_length(); declared && *declared > limits_.max_bytes) {
    co_return base::Fail(WebError::backend("response exceeds the maximum of " +
                                           std::to_string(limits_.max_bytes) + " bytes"));
  }

  std::string body;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      if (chunk.error().is_timeout()) {
        co_return base::Fail(WebError::aborted("web fetch timed out: " + chunk.error().message));
      }
      co_return base::Fail(WebError::http(chunk.error().message));
    }
    // An empty optional inside a successful result marks the end of the body.
    if (!*chunk) break;
    body += **chunk;
  }

  // Decoded, binary data would reach the model as pages of U+FFFD.
  if (binary_body(body, encoding)) {
    co_return base::Fail(WebError::backend(
        "the response is binary data (" + std::to_string(body.size()) +
        " bytes), not text, although it is served as '" + content_type +
        "' -- it cannot be shown"));
  }
  FetchedPage page;
  page.body_kind = *kind;
  page.truncated = response->truncated();
  page.content = decode_to_utf8(body, encoding);
  body.clear();
  // The limit counts code points of the decoded text, not bytes, so the cut has to be found by
  // stepping through them. With a limit of 2, "é€x" advances 2 and then 3 bytes and is cut at byte
  // 5, never inside a character.
  if (base::count_scalars(page.content) > limits_.max_chars) {
    std::size_t cut = 0;
    for (std::uint64_t n = 0; n < limits_.max_chars && cut < page.content.size(); ++n) {
      cut += base::utf8_decode_at(page.content, cut).length;
    }
    page.content.resize(cut);
    page.truncated = true;
  }
  // The address that finally answered, which after a redirect is not the one asked for.
  page.url = response->url();
  // The status is reported, not judged: a 404 page with readable content is a successful fetch.
  page.status_code = static_cast<std::uint16_t>(response->status());
  co_return page;
}

}  // namespace brelm::web_tools
