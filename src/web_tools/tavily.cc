/*
 * Turns a list of queries into one JSON POST and maps the JSON reply onto a WebSearchResult. The
 * create function builds the client once with its timeout and redirect policy; each search then
 * checks its input, builds the body, reads the whole reply and parses it. Failures of transport,
 * size or parsing become http errors, while an error message sent by the service in the reply
 * becomes a backend error.
 */
#include "web_tools/tavily.h"

#include "http/tls_policy.h"
#include "json/value.h"

namespace brelm::web_tools {

namespace asio = boost::asio;
using json::Object;
using json::Value;
using tools::WebError;
using tools::WebSearchResult;
using tools::WebSource;

namespace {

// Missing, of another type and empty all read as nullopt, so callers need not tell "" from absent.
std::optional<std::string> non_empty_string(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// A JSON number may be held as a float or as either integer kind; a score written as 1 must be
// read as well as 0.97.
std::optional<double> number(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_f64()) return v->as_f64();
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  return std::nullopt;
}

Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

}  // namespace

base::Result<std::shared_ptr<TavilySearch>, WebError> TavilySearch::create(
    asio::any_io_executor executor, Options options) {
  http::ClientOptions client_options;
  client_options.tls = http::tls_policy::snapshot();
  client_options.timeouts.request = options.timeout;
  // Copied, not moved: options is still needed whole for the constructor below.
  client_options.redirect_policy = options.redirect_policy;
  auto client = http::Client::create(std::move(executor), std::move(client_options));
  if (!client) {
    return base::Fail(WebError::backend("failed to build Tavily HTTP client: " + client.error().message));
  }
  return std::shared_ptr<TavilySearch>(new TavilySearch(std::move(options), std::move(*client)));
}

asio::awaitable<base::Result<WebSearchResult, WebError>> TavilySearch::search(
    std::vector<std::string> queries, tools::WebSearchOptions options) {
  // Must stay ahead of the request, which dereferences the key for its Authorization header.
  if (!options_.api_key) co_return base::Fail(WebError::unavailable("no Tavily API key configured"));
  if (queries.empty()) co_return base::Fail(WebError::backend("queries must not be empty"));
  std::string query;
  // All queries go out as a single one, joined by spaces: {"red", "fox"} becomes "red fox".
  for (const auto& q : queries) {
    if (!query.empty()) query += ' ';
    query += q;
  }
  std::uint64_t count = options.max_results;
  // The configured cap can only lower the caller's number: 10 asked with a cap of 5 sends 5, and 3
  // asked stays 3.
  if (options_.max_results && *options_.max_results < count) count = *options_.max_results;

  Object body{
      {"query", Value(query)},
      {"max_results", Value(count)},
      {"search_depth", Value(options.search_depth == tools::SearchDepth::kAdvanced ? "advanced" : "basic")},
      {"include_answer", Value(options.include_answer)},
      {"include_raw_content", Value(options.include_raw_content)},
  };
  // Optional filters are added only when set, so the service never receives an empty date or
  // domain list.
  if (options.end_date) body.insert_or_assign("end_date", Value(*options.end_date));
  if (options.start_date) body.insert_or_assign("start_date", Value(*options.start_date));
  if (!options.include_domains.empty()) {
    body.insert_or_assign("include_domains", string_array(options.include_domains));
  }
  if (!options.exclude_domains.empty()) {
    body.insert_or_assign("exclude_domains", string_array(options.exclude_domains));
  }

  http::Request request;
  request.method = "POST";
  request.url = options_.endpoint;
  request.headers.push_back({"Authorization", "Bearer " + *options_.api_key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = Value(std::move(body)).dump();
  request.max_body_bytes = kMaxSearchReplyBytes;
  // Fails instead of truncating, because JSON cut off midway could not be parsed.
  request.on_cap = http::SizeCapMode::kFail;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return base::Fail(WebError::http(response.error().message));

  // Prepared before the body is read so that a read or parse failure can name the status, as in
  // "status 502 Bad Gateway: ..." for a reply that is not JSON.
  const std::string status = std::to_string(response->status()) + " " +
                             std::string(http::canonical_reason(response->status()));
  auto text = co_await response->read_all();
  if (!text) {
    std::string cause = text.error().kind == http::ErrorKind::kTooLarge
                            ? "response body exceeds " + std::to_string(kMaxSearchReplyBytes) + " bytes"
                            : text.error().message;
    co_return base::Fail(WebError::http("status " + status + ": " + cause));
  }
  auto parsed = Value::parse(*text);
  if (!parsed) co_return base::Fail(WebError::http("status " + status + ": " + parsed.error().to_string()));

  WebSearchResult result;
  if (parsed->is_object()) {
    // A string under "detail" is taken as the service's own error text and ends the search,
    // whatever the status was.
    if (const Value* detail = parsed->find("detail"); detail && detail->is_string()) {
      co_return base::Fail(WebError::backend(detail->as_string()));
    }
    if (const Value* answer = parsed->find("answer"); answer && answer->is_string()) {
      result.answer = answer->as_string();
    }
    // A missing or mistyped list leaves sources empty; the search still succeeds.
    if (const Value* results = parsed->find("results"); results && results->is_array()) {
      for (const Value& item : results->as_array()) {
        WebSource source;
        if (const Value* url = item.find("url"); url && url->is_string()) source.url = url->as_string();
        // These fields are optional in each source, and one that is absent does not discard the
        // source.
        source.title = non_empty_string(item, "title");
        source.content = non_empty_string(item, "content");
        source.raw_content = non_empty_string(item, "raw_content");
        source.published_date = non_empty_string(item, "published_date");
        source.score = number(item, "score");
        result.sources.push_back(std::move(source));
      }
    }
  }
  // Compared with the count actually sent, after the configured cap: 6 sources for a count of 5
  // set the flag.
  result.truncated = result.sources.size() > count;
  co_return result;
}

}  // namespace brelm::web_tools
