// WebFetchBackend: the seam through which the web_fetch tool reaches the
// network. One shared instance per process (the production one only ever
// contacts public addresses). Thread-safe: fetch() may run many times at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "tools/web_error.h"

namespace brelm::tools {

enum class BodyKind : std::uint8_t { kHtml, kText };

struct FetchedPage {
  BodyKind body_kind = BodyKind::kText;
  std::string content;  // the decoded body, at most the backend's character cap
  std::string url;      // the final URL after redirects
  std::uint16_t status_code = 0;
  bool truncated = false;  // cut at the byte cap or at the character cap
};

class WebFetchBackend {
 public:
  virtual ~WebFetchBackend() = default;
  virtual bool available() const = 0;
  virtual boost::asio::awaitable<base::Result<FetchedPage, WebError>> fetch(std::string url) = 0;
};

}  // namespace brelm::tools
