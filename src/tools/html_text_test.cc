/*
 * Pins the visible results of the HTML conversion: line structure, entity decoding, and which part
 * of a page is kept. Expected texts are exact, so a change in blank-line or trimming behaviour
 * shows here.
 */
#include "tools/html_text.h"

#include <gtest/gtest.h>

TEST(HtmlText, StripKeepsLinesAndDecodesEntities) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"a<br>b<br/>c<br />d</p >e</H2>f", "a\nb\nc\nd\ne\nf"},
      {"a<br class=\"x\">b", "ab"},
      {"<script>x</script><style>y</style>keep<head><title>t</title></head>", "keep"},
      {"&amp;lt; &quot;q&quot; &#39;s&#39; a&nbsp;b", "< \"q\" 's' a b"},
      {"  one  \n\n\n  \n two \n\nthree", "one\n\ntwo\n\nthree"},
      {"<div>x</div>\n<div>y</div>", "x\n\ny"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_strip(c.html), c.text) << c.html;
}

TEST(HtmlText, NumericReferences) {
  EXPECT_EQ(html_numeric_refs_decode("&#x41;&#66;"), "AB");
  // 0xD800 is a surrogate and 1114112 is one past the last code point, so both vanish; below, a
  // capital "X" does not match the pattern and stays as written.
  EXPECT_EQ(html_numeric_refs_decode("[&#xD800;&#1114112;]"), "[]");
  EXPECT_EQ(html_numeric_refs_decode("&#X41; &#x1F600;"), "&#X41; \U0001F600");
  EXPECT_EQ(html_fragment_text("<b>Hello</b>\n   <i>world</i> &#x21; "), "Hello world !");
}

TEST(HtmlText, PageTextPrefersTheArticle) {
  // 300 characters exceed the 200 below which html_page_text falls back to the whole page; "short"
  // further down takes that fallback.
  std::string article(300, 'a');
  std::string page = "<html><head><title> The &amp; Title </title></head><body><nav>menu</nav><article>" + article +
                     "<nav>inner nav</nav></article><footer>foot</footer></body></html>";
  EXPECT_EQ(html_page_text(page), "# The & Title\n\n" + article);
  std::string short_page = "<title>T</title><main>short</main><p>outside</p>";
  // A title outside a head element stays in the text of the whole page.
  EXPECT_EQ(html_page_text(short_page), "# T\n\nTshortoutside");
  EXPECT_EQ(html_page_text("<p>no title</p>"), "no title");
}
