/*
 * Fetches one URL in two stages that share only a JSON object. handle() checks the argument and
 * the backend, awaits the page, turns HTML into Markdown and stores the full content. render()
 * later reads that object back and builds the text, adding the notice and enforcing the size
 * limit. The keys written in the first stage must therefore match those looked up in the second.
 */
#include "web_tools/web_fetch_tool.h"

#include "base/utf8.h"
#include "tools/catalog.h"
#include "web_tools/html_markdown.h"

namespace brelm::web_tools {

namespace {

using json::Object;
using json::Value;

constexpr std::size_t kMaxRenderedBytes = 32'000;
constexpr std::string_view kTruncationNote =
    "\n\n(Content truncated. Fetch a more specific URL or section for the full text.)";

}  // namespace

tools::ToolSpec WebFetchTool::spec() const { return tools::catalog::web_fetch(); }

asio::awaitable<tools::ToolResult> WebFetchTool::handle(const json::Value& arguments,
                                                        const tools::ToolContext&) {
  auto fail = [](std::string message) {
    return base::Fail(tools::ToolError::failed("web_fetch", std::move(message)));
  };
  const Value* url = arguments.find("url");
  // Trimming serves only this emptiness test, so "  " is rejected while the backend receives the
  // string as it was given.
  if (url == nullptr || !url->is_string() || base::trim_white_space(url->as_string()).empty()) {
    co_return fail("url must be a non-empty string");
  }
  if (!backend_ || !backend_->available()) {
    co_return fail("web fetch is not available (backend not configured)");
  }
  auto page = co_await backend_->fetch(url->as_string());
  if (!page) co_return fail(page.error().display());

  std::string content;
  if (page->body_kind == tools::BodyKind::kHtml) {
    // A failed conversion does not fail the call: a fixed placeholder becomes the content, and the
    // URL and status are still reported.
    auto markdown = html_converter().convert(page->content);
    content = markdown ? std::move(*markdown) : "[HTML content omitted: unable to convert safely.]";
  } else {
    content = std::move(page->content);
  }
  Object result{
      {"url", Value(std::move(page->url))},
      {"status_code", Value(page->status_code)},
      {"body_kind", Value(page->body_kind == tools::BodyKind::kHtml ? "html" : "text")},
      {"content", Value(std::move(content))},
      {"truncated", Value(page->truncated)},
  };
  co_return tools::ToolOutput{Value(std::move(result)), false};
}

std::string WebFetchTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value& r = output.content;
  // A missing or non-string key reads as empty text. The view points into output, which outlives
  // its use here.
  auto text_of = [&](std::string_view key) -> std::string_view {
    const Value* v = r.find(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  std::uint64_t status = 0;
  // A status that is absent, not unsigned or above 65535 is shown as 0.
  if (const Value* v = r.find("status_code"); v && v->is_u64() && v->as_u64() < 65536) {
    status = v->as_u64();
  }
  const Value* t = r.find("truncated");
  const bool truncated = t && t->is_bool() && t->as_bool();

  std::string text = "Fetched ";
  text += text_of("url");
  text += " (HTTP " + std::to_string(status) + ")\n\n";
  text += kUntrustedNotice;
  text += "\n\n";
  text += text_of("content");
  if (!truncated && text.size() <= kMaxRenderedBytes) return text;
  // Reached when the backend cut the page or the text alone is over the limit. A short page that
  // was cut, say 500 bytes, leaves here with the note added and nothing removed.
  std::string with_note = text + std::string(kTruncationNote);
  if (with_note.size() <= kMaxRenderedBytes) return with_note;
  // Keep characters, not bytes: the note fits beside 31,922 characters of
  // ASCII text, and multi-byte text may come out a little longer.
  const std::size_t keep_chars = kMaxRenderedBytes - kTruncationNote.size();
  std::size_t cut = 0;
  // Steps by decoded length so that the resize lands between characters. For 40,000 bytes of
  // ASCII, cut stops at 31,922 and the 78-byte note brings the result to exactly 32,000.
  for (std::size_t n = 0; n < keep_chars && cut < with_note.size(); ++n) {
    cut += base::utf8_decode_at(with_note, cut).length;
  }
  with_note.resize(cut);
  with_note += kTruncationNote;
  return with_note;
}

}  // namespace brelm::web_tools
