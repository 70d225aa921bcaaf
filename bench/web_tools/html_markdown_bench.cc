// HTML to Markdown of the largest page the fetch tool converts (100,000
// characters), shaped like a real article: headings, paragraphs with links
// and emphasis, lists, a table and code; and the pathological deep page.
#include <benchmark/benchmark.h>

#include <string>

#include "web_tools/html_markdown.h"

namespace {

std::string article_page(std::size_t chars) {
  std::string html = "<html><head><title>t</title><script>var x=1;</script></head><body>";
  int i = 0;
  while (html.size() < chars - 200) {
    ++i;
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>bold</b> and <a href=\"/p/" +
            std::to_string(i) + "\">a link</a> in a sentence that runs on for a while.</p>";
    html += "<ul><li>one<ul><li>nested</li></ul></li><li>two</li></ul>";
    html += "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>";
    html += "<pre><code class=\"language-c\">int main() { return 0; }\n</code></pre>";
  }
  return html + "</body></html>";
}

void BM_ArticleToMarkdown(benchmark::State& state) {
  const std::string html = article_page(100'000);
  for (auto _ : state) {
    auto md = brelm::web_tools::html_converter().convert(html);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ArticleToMarkdown)->Unit(benchmark::kMillisecond);

void BM_DeeplyNestedToMarkdown(benchmark::State& state) {
  std::string html;
  while (html.size() < 100'000) html += "<div><b>";
  for (auto _ : state) {
    auto md = brelm::web_tools::html_converter().convert(html);
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_DeeplyNestedToMarkdown)->Unit(benchmark::kMillisecond);

}  // namespace
