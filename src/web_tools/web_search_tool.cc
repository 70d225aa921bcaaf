/*
 * Turns a list of queries into one JSON result and later renders that result as text. handle() has
 * two paths: a single query is awaited directly and its error fails the call, while several run
 * concurrently through search_one() and are merged, with errors kept as text. Both paths fill the
 * same answer, sources and truncated flag, which to_json() stores. render() sees only that object,
 * so the key names must agree between the two.
 */
#include "web_tools/web_search_tool.h"

#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <unordered_set>

#include "async/task_group.h"
#include "base/utf8.h"
#include "http/url.h"
#include "tools/catalog.h"
#include "web_tools/web_fetch_tool.h"

namespace brelm::web_tools {

namespace {

using json::Object;
using json::Value;
using tools::WebSearchResult;
using tools::WebSource;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Absent values are written as null, so each key is present in every result. A score that is NaN
// or infinite also becomes null, since JSON has no number for it.
Value to_json(const std::optional<std::string>& answer, const std::vector<WebSource>& sources,
              bool truncated) {
  json::Array items;
  for (const WebSource& s : sources) {
    items.emplace_back(Object{
        {"url", Value(s.url)},
        {"title", optional_text(s.title)},
        {"snippet", optional_text(s.content)},
        {"published_at", optional_text(s.published_date)},
        {"score", s.score && std::isfinite(*s.score) ? Value(*s.score) : Value(nullptr)},
    });
  }
  return Value(Object{
      {"answer", optional_text(answer)},
      {"sources", Value(std::move(items))},
      {"truncated", Value(truncated)},
  });
}

}  // namespace

tools::WebSearchOptions WebSearchTool::default_options() {
  tools::WebSearchOptions o;
  // Used twice: passed to the backend with each query, and applied by handle() as the cap on the
  // combined list.
  o.max_results = 10;
  o.include_answer = true;
  o.include_raw_content = false;
  o.search_depth = tools::SearchDepth::kAdvanced;
  return o;
}

tools::ToolSpec WebSearchTool::spec() const { return tools::catalog::web_search(); }

// Parameters are taken by value so that the coroutine frame owns them while it runs alongside the
// others. An error is turned into text here, so that one failed query does not discard its
// siblings' results.
boost::asio::awaitable<std::pair<WebSearchResult, std::optional<std::string>>> search_one(
    std::shared_ptr<tools::WebSearchBackend> backend, std::string query,
    tools::WebSearchOptions options) {
  std::vector<std::string> one;
  one.push_back(std::move(query));
  auto r = co_await backend->search(std::move(one), std::move(options));
  std::pair<WebSearchResult, std::optional<std::string>> out;
  if (r) {
    out.first = std::move(*r);
  } else {
    out.second = r.error().display();
  }
  co_return out;
}

asio::awaitable<tools::ToolResult> WebSearchTool::handle(const json::Value& arguments,
                                                         const tools::ToolContext&) {
  auto fail = [](std::string message) {
    return base::Fail(tools::ToolError::failed("web_search", std::move(message)));
  };
  std::vector<std::string> queries;
  const Value* listed = arguments.find("queries");
  if (listed && listed->is_array()) {
    // Items that are not strings are skipped, while empty strings are kept: ["a", 5, ""] gives two
    // queries. The call fails only if no string is left.
    for (const Value& item : listed->as_array()) {
      if (item.is_string()) queries.push_back(item.as_string());
    }
  }
  if (queries.empty()) co_return fail("queries must be a non-empty array of strings");
  if (!backend_ || !backend_->available()) {
    co_return fail("web search is not available (backend not configured)");
  }

  std::optional<std::string> answer;
  std::vector<WebSource> sources;
  bool truncated = false;
  if (queries.size() == 1) {
    std::vector<std::string> one(1, queries[0]);
    auto r = co_await backend_->search(std::move(one), options_);
    if (!r) co_return fail(r.error().display());
    answer = std::move(r->answer);
    sources = std::move(r->sources);
    truncated = r->truncated;
    // The heading is added only to an answer with text, so an empty one does not leave a heading
    // with nothing under it.
    if (answer && !answer->empty()) answer = "### " + queries[0] + "\n\n" + *answer;
  } else {
    using Outcome = std::pair<WebSearchResult, std::optional<std::string>>;
    async::TaskGroup<Outcome> group(co_await boost::asio::this_coro::executor);
    // Every search gets the full options, so each may return up to max_results sources; the merge
    // below brings the total back under the cap.
    for (const std::string& q : queries) group.spawn(search_one(backend_, q, options_));
    std::vector<Outcome> outcomes;
    auto all = co_await group.join();
    for (auto& joined : all) {
      // A task that ended without its value (it cannot fail on its own)
      // counts as a failed query.
      if (joined) {
        outcomes.push_back(std::move(joined.value()));
      } else {
        // The placeholder keeps outcomes the same length as queries. The loops below pair
        // outcomes[i] with queries[i], so skipping a failed task would put later answers under the
        // wrong heading. The pairing also relies on join() returning tasks in the order they were
        // spawned.
        Outcome failed;
        failed.second = joined.error().message;
        outcomes.push_back(std::move(failed));
      }
    }
    std::vector<std::string> failures;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].second) failures.push_back(queries[i] + ": " + *outcomes[i].second);
      // Failed queries have no sources, so they add nothing to the merge, which runs as deep as
      // the longest list.
      longest = std::max(longest, outcomes[i].first.sources.size());
      truncated = truncated || outcomes[i].first.truncated;
    }
    std::unordered_set<std::string> seen;
    bool merge_cut = false;
    // Takes the best source of every query, then the second of every query, and so on, so that no
    // single query fills the list. Lists A, C, E and B, C, D give A, B, C, E, D.
    for (std::size_t rank = 0; rank < longest && !merge_cut; ++rank) {
      for (const Outcome& o : outcomes) {
        if (rank >= o.first.sources.size()) continue;
        const WebSource& s = o.first.sources[rank];
        // The duplicate test must come before the cap test. With a cap of 3, lists A, C and B, C
        // fill up at A, B, C; the second C is skipped here and the result is not marked as
        // truncated, because nothing new was lost.
        if (!seen.insert(s.url).second) continue;
        if (sources.size() >= options_.max_results) {
          // The break leaves only the inner loop; the flag ends the outer one and records that a
          // new source was dropped.
          merge_cut = true;
          break;
        }
        sources.push_back(s);
      }
    }
    truncated = truncated || merge_cut;
    std::string sections;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& a = outcomes[i].first.answer;
      if (!a || a->empty()) continue;
      if (!sections.empty()) sections += "\n\n";
      sections += "### " + queries[i] + "\n\n" + *a;
    }
    // If no query had an answer, the optional stays empty and is stored as null.
    if (!sections.empty()) answer = std::move(sections);
    if (!failures.empty()) {
      std::string list;
      for (const auto& f : failures) {
        if (!list.empty()) list += "; ";
        list += f;
      }
      std::string note = "\n\n[queries that failed: " + list + "]";
      // The note starts with a blank line to set it off from an answer. Without an answer that
      // line is trimmed away.
      answer = answer ? *answer + note : std::string(base::trim_white_space(note));
    }
  }
  // Only the single-query path can exceed the cap here, since the merge stops at it.
  if (sources.size() > options_.max_results) {
    sources.resize(options_.max_results);
    truncated = true;
  }
  co_return tools::ToolOutput{to_json(answer, sources, truncated), false};
}

// Collects the sections in a fixed order, notice first, and joins them at the end. Fields that are
// missing or of the wrong type are treated as absent, so a partial result still renders.
std::string WebSearchTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value& r = output.content;
  std::vector<std::string> parts;
  parts.emplace_back(kUntrustedNotice);
  bool has_answer = false;
  if (const Value* a = r.find("answer"); a && a->is_string() && !a->as_string().empty()) {
    parts.push_back(a->as_string());
    has_answer = true;
  }
  const Value* sources = r.find("sources");
  const bool has_sources = sources && sources->is_array() && !sources->as_array().empty();
  if (has_sources) {
    std::string block = "Sources:\n";
    bool first = true;
    for (const Value& s : sources->as_array()) {
      auto text = [&](std::string_view key) -> std::string {
        const Value* v = s.find(key);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      std::string url = text("url");
      std::string title = text("title");
      // Link text must not be empty, so it falls back to the host and then to the whole URL if no
      // host can be parsed.
      if (title.empty()) {
        auto parsed = http::parse_url(url);
        title = parsed && !parsed->host.empty() ? parsed->host : url;
      }
      // Collected first so that the dashes appear only when there is something to follow them: "s
      // (2026-01-02)" with both parts, "(2025)" with a date alone.
      std::vector<std::string> details;
      if (std::string snippet = text("snippet"); !snippet.empty()) details.push_back(snippet);
      if (std::string date = text("published_at"); !date.empty()) details.push_back("(" + date + ")");
      std::string line = "- [" + title + "](" + url + ")";
      if (!details.empty()) {
        line += " -- ";
        for (std::size_t i = 0; i < details.size(); ++i) {
          if (i > 0) line += ' ';
          line += details[i];
        }
      }
      if (!first) block += '\n';
      first = false;
      block += line;
    }
    parts.push_back(std::move(block));
  } else if (!has_answer) {
    // Said only when there is neither an answer nor a source; an answer alone is enough to leave
    // it out.
    parts.emplace_back("No results found.");
  }
  if (const Value* t = r.find("truncated"); t && t->is_bool() && t->as_bool()) {
    // Counts the sources listed above, not the total found, which the result does not store.
    std::size_t n = sources && sources->is_array() ? sources->as_array().size() : 0;
    parts.push_back("(Showing the first " + std::to_string(n) +
                    " sources. Refine the query for more.)");
  }
  parts.emplace_back("Cite the relevant URLs above as markdown links in your answer.");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace brelm::web_tools
