// URL parsing and joining with the same parser the client sends with, so a
// caller that checks a URL before sending it judges exactly the host, port
// and scheme the request will use (two parsers could disagree about the
// host of a crafted URL).
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brelm::http {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // empty when absent
  std::string password;  // empty when absent
  std::string host;      // empty when none; IPv6 literals in brackets
  std::optional<int> port;  // as written; nullopt when the URL names none
  int effective_port = 0;   // the port, else the scheme's default (0: unknown)
  std::string text;         // the parser's serialisation of the whole URL
};

// Parses an absolute URL of any scheme. The error is the parser's own text.
base::Result<Url, std::string> parse_url(std::string_view text);

// Resolves `relative` (a Location header, say) against the absolute URL
// `base`; the result is the serialised absolute URL.
base::Result<std::string, std::string> resolve_url(std::string_view base,
                                                   std::string_view relative);

}  // namespace brelm::http
