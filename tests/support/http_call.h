// One HTTP request from a test to a server on loopback, through libcurl:
// no proxy, no redirects followed, the path sent as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::testing {

struct HttpReply {
  long status = 0;  // 0 when no answer came; the body then says why ("curl: …")
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Header {
  std::string name, value;
};

// `url` is the whole address ("http://127.0.0.1:PORT/path?query"). A
// header "Host: X" replaces curl's own; a body goes without a content type
// unless `headers` gives one. Only a hang (60 s) trips the timeout.
HttpReply http_call(const std::string& method, const std::string& url,
                    const std::vector<Header>& headers = {},
                    const std::optional<std::string>& body = std::nullopt);

}  // namespace brelm::testing
