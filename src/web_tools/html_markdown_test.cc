/*
 * Pins the converter's output in three ways: whole pages compared with golden files, short
 * fragments with their exact Markdown, and one absurdly nested page that only has to survive. All
 * go through the shared html_converter(), and a nullopt ends the test at once because the result
 * is dereferenced next.
 */
#include "web_tools/html_markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/test_files.h"
#include "brelm_test_paths.h"

namespace brelm::web_tools {
namespace {

namespace fs = std::filesystem;

// Points into the source tree, so update mode rewrites the golden files there.
const fs::path kTestdata = fs::path(BRELM_SOURCE_DIR) / "src/web_tools/testdata";

// Each page converts to its golden Markdown; BRELM_UPDATE_GOLDEN=1
// rewrites the golden files instead.
TEST(HtmlMarkdownTest, GoldenPages) {
  for (const char* name : {"article", "scripts_only"}) {
    std::string html = base::test::read_file(kTestdata / (std::string(name) + ".html"));
    auto markdown = html_converter().convert(html);
    ASSERT_TRUE(markdown) << name;
    const fs::path golden = kTestdata / (std::string(name) + ".md");
    if (std::getenv("BRELM_UPDATE_GOLDEN")) {
      // The converter returns no trailing blank line, so the golden file gets one closing newline;
      // an empty result stays an empty file.
      base::test::write_file(golden, *markdown + (markdown->empty() ? "" : "\n"));
      continue;
    }
    std::string expected = base::test::read_file(golden);
    // Undoes that newline: "a\n" is compared as "a". Exactly one is removed, so a surplus blank
    // line in a golden file still fails.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(*markdown, expected) << name;
  }
}

TEST(HtmlMarkdownTest, Fragments) {
  struct Case {
    const char* html;
    const char* markdown;
  };
  // Each row isolates one rule, for instance a fence growing to four backticks when the code
  // itself holds three.
  const Case cases[] = {
      {"<p>a  \n b</p><p>c</p>", "a b\n\nc"},
      {"<h3>T<a href='#x'>i</a>tle</h3>", "### Title"},
      {"<p>x <b> </b>y</p>", "x y"},
      {"<a href='https://e.com/a b'>link</a>", "[link](https://e.com/a%20b)"},
      {"<a href='https://e.com'></a>", ""},
      {"<code>a`b</code>", "`` a`b ``"},
      {"<pre>```\ncode\n```</pre>", "````\n```\ncode\n```\n````"},
      {"<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n  - b"},
      {"<blockquote>q<blockquote>r</blockquote></blockquote>", "> q\n>\n> > r"},
      {"<dl><dt>term</dt><dd>meaning</dd></dl>", "**term**\n: meaning"},
      {"<p>&lt;tag&gt; &amp; &#x1F600;</p>", "<tag> & \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    auto md = html_converter().convert(c.html);
    ASSERT_TRUE(md) << c.html;
    EXPECT_EQ(*md, c.markdown) << c.html;
  }
}

TEST(HtmlMarkdownTest, DeepNestingIsFlattenedNotFatal) {
  std::string html;
  // Far past what the parser handles in reasonable time unless the
  // nesting is limited first.
  for (int i = 0; i < 20000; ++i) html += "<div><b>";
  // Nothing is closed, so the text sits under 40,000 open elements.
  html += "deep";
  auto md = html_converter().convert(html);
  ASSERT_TRUE(md);
  EXPECT_NE(md->find("deep"), std::string::npos);
}

}  // namespace
}  // namespace brelm::web_tools
