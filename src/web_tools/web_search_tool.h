// The "web_search" tool: runs one to four queries against the search
// backend at once, merges their sources by rank without duplicates, and
// puts each query's answer under its own heading. A failing query among
// several is reported inside the answer instead of failing the call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/tool.h"
#include "tools/web_search_backend.h"

namespace brelm::web_tools {

namespace asio = boost::asio;

class WebSearchTool final : public tools::Tool {
 public:
  // The options every call of the registered tool uses.
  static tools::WebSearchOptions default_options();

  WebSearchTool(std::shared_ptr<tools::WebSearchBackend> backend,
                tools::WebSearchOptions options = default_options())
      : backend_(std::move(backend)), options_(std::move(options)) {}

  std::string_view name() const override { return "web_search"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  bool is_long_running() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;

 private:
  std::shared_ptr<tools::WebSearchBackend> backend_;
  tools::WebSearchOptions options_;
};

// One query of a several-query call: its result, or an empty result and
// the error's display text.
boost::asio::awaitable<std::pair<tools::WebSearchResult, std::optional<std::string>>> search_one(
    std::shared_ptr<tools::WebSearchBackend> backend, std::string query,
    tools::WebSearchOptions options);

}  // namespace brelm::web_tools
