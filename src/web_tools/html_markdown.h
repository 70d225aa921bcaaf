// HTML to Markdown for pages the model fetched.
//
// The page is parsed as an HTML document (gumbo, the HTML5 parsing rules
// browsers use) and written as CommonMark with GitHub tables: headings,
// paragraphs, emphasis, inline code and fenced blocks, links and images,
// nested lists, block quotes, rules and tables. The head and the elements
// that carry no readable content (script, style, noscript, template,
// iframe, object, embed) are dropped with all they hold.
//
// The converter keeps no state; one instance serves the whole process and
// may be used from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelm::web_tools {

class HtmlConverter {
 public:
  // The Markdown of `html` (UTF-8), without leading or trailing blank
  // lines; nullopt when the document cannot be converted.
  std::optional<std::string> convert(std::string_view html) const;
};

// The process-wide converter.
const HtmlConverter& html_converter();

}  // namespace brelm::web_tools
