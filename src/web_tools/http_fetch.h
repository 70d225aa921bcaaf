// HttpFetch: the web-fetch backend. It reads one page over HTTP(S) and is
// hardened against server-side request forgery: the URL, every redirect
// target and every address a host resolves to are checked, so only public
// Internet addresses are ever contacted, never the user's own machine,
// private network or a metadata service. Proxies are off (a proxy would
// connect on our behalf to addresses we never checked).
//
// Built once at start-up and shared by every session; fetch() may run many
// times at once. The URL is parsed by the client's own parser (http/url.h)
// both for the checks and for the request, so the two cannot disagree
// about the host.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"
#include "http/url.h"
#include "protocol/naming.h"
#include "tools/web_fetch_backend.h"

namespace brelm::web_tools {

struct FetchLimits {
  std::string user_agent = std::string(protocol::product::kUserAgent);
  std::chrono::milliseconds timeout{30'000};  // the whole request, redirects and body
  std::uint64_t max_bytes = 5'000'000;        // body bytes read
  std::uint64_t max_chars = 100'000;          // characters of decoded text returned
  std::uint64_t max_redirects = 5;
};

// Which resolved addresses a fetcher may connect to. Only tests may widen
// it: the program always builds the public-only fetcher.
enum class AddressScope : std::uint8_t {
  kPublicOnly,
  kPublicAndLoopbackForTests,
};

// The checks of a URL before anything is sent: at most 2,048 bytes, a
// parsable http or https URL without user name or password, and a literal
// host address must be public. Fails with WebError::kBackend and the first
// failed check's message.
base::Result<http::Url, tools::WebError> validate_fetch_url(std::string_view url);

// The address filter installed in the client: refuses a host any of whose
// addresses is not allowed (one private address refuses the whole host),
// and a host that resolved to nothing.
base::Result<std::vector<boost::asio::ip::address>, std::string> filter_addresses(
    const std::string& host, std::vector<boost::asio::ip::address> addresses,
    AddressScope scope = AddressScope::kPublicOnly);

// The redirect policy: each target is checked like the first URL, at most
// `max_redirects` hops are followed, and only within the same origin
// (scheme, host and port, a missing port being the scheme's default).
http::RedirectPolicy redirect_guard(std::uint64_t max_redirects);

class HttpFetch final : public tools::WebFetchBackend {
 public:
  // Fails with WebError::kBackend when the protected client cannot be
  // built (there is no fallback to an unprotected one).
  static base::Result<std::shared_ptr<HttpFetch>, tools::WebError> create(
      boost::asio::any_io_executor executor, FetchLimits limits = {},
      AddressScope scope = AddressScope::kPublicOnly);

  bool available() const override { return true; }
  boost::asio::awaitable<base::Result<tools::FetchedPage, tools::WebError>> fetch(
      std::string url) override;

 private:
  HttpFetch(FetchLimits limits, std::shared_ptr<http::Client> client)
      : limits_(std::move(limits)), client_(std::move(client)) {}
  FetchLimits limits_;
  std::shared_ptr<http::Client> client_;
};

// The body kind of a Content-Type value: HTML, text, or nullopt for what
// the tool does not read.
std::optional<tools::BodyKind> body_kind_of(std::string_view content_type);

// The charset label of a Content-Type value's parameters; empty when none.
std::string charset_label_of(std::string_view content_type);

}  // namespace brelm::web_tools
