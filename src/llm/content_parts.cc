/*
 * Renders message blocks as chat-completions content parts and builds the plain texts that stand
 * for files and server tool results. Each block goes through one visitor, which picks the part by
 * the block's type. Kinds without a part of their own become text, so the model still sees that
 * they took place.
 */
#include "llm/content_parts.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brelm::llm {

namespace pm = protocol::message;

namespace {

json::Value text_part(std::string text) {
  return json::Object{{"type", "text"}, {"text", std::move(text)}};
}

struct PartOf {
  json::Value operator()(const pm::TextData& b) const { return text_part(b.text); }
  json::Value operator()(const pm::ReasoningData& b) const { return text_part(b.text); }
  json::Value operator()(const pm::ToolCall& b) const {
    return text_part(fmt::format("[tool call {}({})]", b.name, b.arguments.dump()));
  }
  // Needed only because std::visit wants an overload for each alternative;
  // completions_content_parts() skips these blocks before it visits.
  json::Value operator()(const protocol::ToolResultData&) const { return nullptr; }
  json::Value operator()(const pm::ImageData& b) const {
    // The image data goes into the URL unchanged, so it must already be base64.
    return json::Object{
        {"type", "image_url"},
        {"image_url",
         json::Object{{"url", fmt::format("data:{};base64,{}", b.media_type, b.data)}}}};
  }
  json::Value operator()(const pm::FileRef& b) const { return text_part(file_notice(b)); }
  json::Value operator()(const pm::ServerToolCall& b) const {
    return text_part(fmt::format("[server tool call {}({})]", b.name, b.input.dump()));
  }
  json::Value operator()(const pm::ServerToolResult& b) const {
    return text_part(server_tool_result_text(b));
  }
};

}  // namespace

std::string file_notice(const pm::FileRef& file) {
  return fmt::format(
      "[File \"{}\" ({} bytes): verbatim read-only copy saved at \"{}\". Read that path with "
      "your file tools when its contents are needed; copy it to a writable location before "
      "modifying it.]",
      file.name, file.bytes, file.path);
}

json::Array completions_content_parts(const protocol::Message& message) {
  json::Array parts;
  for (const auto& block : message.content) {
    if (std::holds_alternative<protocol::ToolResultData>(block.value)) continue;
    parts.push_back(std::visit(PartOf{}, block.value));
  }
  return parts;
}

// Content of neither kind adds no lines, which leaves the heading and perhaps the error. An error
// is written after the hits or the page, not in place of them.
std::string server_tool_result_text(const pm::ServerToolResult& result) {
  std::string out = fmt::format("[{} results for tool call {}]", result.tool, result.tool_use_id);
  if (const auto* hits = std::get_if<std::vector<protocol::WebSearchResultItem>>(
          &result.content.value)) {
    for (const auto& hit : *hits) {
      out += fmt::format("\n- {}", hit.url);
      if (hit.title) out += fmt::format(" \u2014 {}", *hit.title);
    }
  } else if (const auto* page = std::get_if<protocol::WebFetchResult>(&result.content.value)) {
    out += fmt::format("\n- fetched {}", page->url);
    if (page->title) out += fmt::format(" \u2014 {}", *page->title);
    // The size is counted in Unicode scalars, not bytes: "é" as one code point counts 1 though it
    // takes two bytes.
    out += fmt::format(" ({} chars)", base::count_scalars(page->content));
  }
  if (result.error) out += fmt::format("\n- error: {}", *result.error);
  return out;
}

}  // namespace brelm::llm
