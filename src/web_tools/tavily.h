// TavilySearch: the web-search backend over the Tavily search API. One
// request per search, bounded by a whole-request timeout; redirects are
// returned as they are, never followed (the API key must not travel).
// Rebuilt when the web_search settings change; search() may run many times
// at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "tools/web_search_backend.h"

namespace brelm::web_tools {

inline constexpr std::string_view kTavilyEndpoint = "https://api.tavily.com/search";
// Replies larger than this are refused: the service's answers are far
// smaller, and a broken or hostile peer must not grow memory without end.
inline constexpr std::uint64_t kMaxSearchReplyBytes = 8 * 1024 * 1024;

class TavilySearch final : public tools::WebSearchBackend {
 public:
  struct Options {
    std::optional<std::string> api_key;
    std::optional<std::uint64_t> max_results;  // cap on results per query
    std::string endpoint = std::string(kTavilyEndpoint);
    std::chrono::milliseconds timeout{30'000};
    // Empty: a redirect is returned as it is, not followed.
    http::RedirectPolicy redirect_policy{};
  };

  // Fails with WebError::kBackend when the client cannot be built.
  static base::Result<std::shared_ptr<TavilySearch>, tools::WebError> create(
      boost::asio::any_io_executor executor, Options options);

  bool available() const override { return options_.api_key.has_value(); }
  boost::asio::awaitable<base::Result<tools::WebSearchResult, tools::WebError>> search(
      std::vector<std::string> queries, tools::WebSearchOptions options) override;

 private:
  TavilySearch(Options options, std::shared_ptr<http::Client> client)
      : options_(std::move(options)), client_(std::move(client)) {}
  Options options_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace brelm::web_tools
