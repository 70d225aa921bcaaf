/*
 * Parses and joins URLs through libcurl's URL API. Both entry points make a handle for the call,
 * refuse text with an embedded NUL, load the text into the handle and read results back through
 * get_part, so no state outlives a call.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace brelm::http {

namespace {

struct UrlHandleFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // libcurl allocates the string it returns, so it is copied and then released with curl_free.
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

base::Result<Url, std::string> parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return base::Fail(std::string("out of memory"));
  // The parser needs a terminated string; a NUL inside the text would
  // silently cut it, so such a text is no URL.
  if (text.find('\0') != std::string_view::npos) return base::Fail(std::string("Malformed input to a URL function"));
  std::string owned(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Fail(std::string(curl_url_strerror(rc)));
  }
  Url url;
  url.scheme = get_part(u.get(), CURLUPART_SCHEME).value_or("");
  url.user = get_part(u.get(), CURLUPART_USER).value_or("");
  url.password = get_part(u.get(), CURLUPART_PASSWORD).value_or("");
  url.host = get_part(u.get(), CURLUPART_HOST).value_or("");
  if (auto p = get_part(u.get(), CURLUPART_PORT)) url.port = std::atoi(p->c_str());
  // CURLU_DEFAULT_PORT fills in the scheme's port: an https URL without one leaves port empty and
  // gives 443 here, one with :8443 gives 8443 in both, and an unknown scheme without a port leaves
  // 0.
  if (auto p = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    url.effective_port = std::atoi(p->c_str());
  }
  url.text = get_part(u.get(), CURLUPART_URL).value_or(owned);
  return url;
}

base::Result<std::string, std::string> resolve_url(std::string_view base,
                                                   std::string_view relative) {
  UrlHandle u(curl_url());
  if (!u) return base::Fail(std::string("out of memory"));
  // With no flags set, the base must have a scheme this libcurl supports; the second URL need not.
  if (base.find('\0') != std::string_view::npos ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return base::Fail(std::string("invalid base URL"));
  }
  if (relative.find('\0') != std::string_view::npos) {
    return base::Fail(std::string("Malformed input to a URL function"));
  }
  // Setting a URL on a handle that already holds one resolves it against that one: base path /a/b
  // with ../c gives /c, while an absolute URL replaces the base.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, std::string(relative).c_str(),
                             CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Fail(std::string(curl_url_strerror(rc)));
  }
  auto out = get_part(u.get(), CURLUPART_URL);
  if (!out) return base::Fail(std::string("cannot serialize URL"));
  return *out;
}

}  // namespace brelm::http
