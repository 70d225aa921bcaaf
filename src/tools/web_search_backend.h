// WebSearchBackend: the seam through which the web_search tool reaches a
// search service. Rebuilt when the settings change; calls already running
// keep the instance they started with. Thread-safe: search() may run many
// times at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/web_error.h"

namespace brelm::tools {

enum class SearchDepth : std::uint8_t { kBasic, kAdvanced };

struct WebSearchOptions {
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<std::string> end_date;
  std::optional<std::string> start_date;
  std::uint64_t max_results = 10;  // wanted per query
  bool include_answer = true;
  bool include_raw_content = false;
  SearchDepth search_depth = SearchDepth::kAdvanced;
};

struct WebSource {
  std::string url;  // empty when the service gave none
  // Absent when the service gave none or an empty one.
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> raw_content;
  std::optional<std::string> published_date;
  std::optional<double> score;
  friend bool operator==(const WebSource&, const WebSource&) = default;
};

struct WebSearchResult {
  std::vector<WebSource> sources;  // in the service's order
  std::optional<std::string> answer;
  bool truncated = false;
};

class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
  virtual bool available() const = 0;
  virtual boost::asio::awaitable<base::Result<WebSearchResult, WebError>> search(
      std::vector<std::string> queries, WebSearchOptions options) = 0;
};

}  // namespace brelm::tools
