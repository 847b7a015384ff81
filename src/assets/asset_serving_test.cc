/*
 * Exercises path resolution, answers, content types, the data block written into a page, the asset
 * table and the policy text. Most cases run on a small in-memory interface whose files are
 * compressed with Brotli when the fixture is built, so lookups go through real decoding. Expected
 * values are literals, which makes these tests the place to see the exact text the window
 * receives.
 */
#include "assets/asset_serving.h"

#include "platform/url.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "assets/content_policy.h"
#include "platform/json.h"

namespace {
// The encoder reads `size` as the room available and overwrites it with the length written, so the
// buffer is then cut to that length.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The length 8 is given explicitly, so exactly the signature's bytes are taken before the text is
// added.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// A small interface: a page, a style sheet, a picture, a page under a folder, one under a name, and a file
// whose stream is corrupt.
struct Fixture {
  // A deque keeps references to its elements valid while more are pushed at the end, so entries
  // made from blobs.back() do not depend on how many files follow.
  std::deque<std::vector<std::uint8_t>> blobs;
  std::vector<EmbeddedAsset> files;
  EmbeddedUiAssets assets;
  static constexpr std::string_view kInline[] = {"'sha256-page'"};
  // Only the start page has inline hashes of its own; other pages get just the hash shared by all.
  const PageScriptHashes pages[1] = {{"/index.html", kInline}};

  void add(std::string_view key, std::vector<std::uint8_t> bytes) {
    blobs.push_back(std::move(bytes));
    files.push_back(EmbeddedAsset{key, blobs.back()});
  }
  // Keys are added in ascending order, which is also the order the iteration test expects. The
  // asset record is built last, when the file list is complete. Without the index page, the final
  // fallback has nothing to answer with.
  explicit Fixture(bool with_index = true) {
    add("/about.html", compress("<!doctype html><p>about</p>"));
    add("/assets/app.css", compress("body{}"));
    add("/broken.html", {1, 2, 3, 4});
    add("/docs/index.html", compress("<!doctype html><p>docs</p>"));
    if (with_index) add("/index.html", compress("<!doctype html><div id=\"root\"></div>"));
    add("/logo/mark.png", compress(kPng));
    assets = EmbeddedUiAssets{files, {"'sha256-bridge'"}, pages};
  }
};

// A missing header and an empty one both give "", so the style sheet check below passes for
// either.
std::string header(const AssetAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "";
}
}  // namespace

TEST(AssetServing, PathRulesAndFallbacks) {
  Fixture f;
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.css", "/assets/app.css"},
      {"/logo/mark.png/", "/logo/mark.png"},    // one trailing "/" is dropped
      {"/logo/mark.png//", "/index.html"},      // only one
      {"/LOGO/MARK.PNG", "/index.html"},        // no case folding
      {"/settings", "/index.html"},             // a client-side route answers the page
      {"/about", "/about.html"},                // name + ".html"
      {"/docs", "/docs/index.html"},            // name + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/%61ssets/app%2Ecss", "/assets/app.css"},  // percent-decoded
      {"/broken.html", "/index.html"},          // a stream that does not decode counts as absent
      {"/broken", "/index.html"},
  };
  // Checking the key rather than the bytes shows which fallback answered. For "/logo/mark.png//"
  // one slash remains after the trim, so no file key fits and the start page answers.
  for (const Case& c : cases) {
    AssetLookup lookup = asset_lookup(f.assets, c.path);
    EXPECT_TRUE(lookup.found) << c.path;
    EXPECT_EQ(lookup.key, c.key) << c.path;
  }
}

TEST(AssetServing, AnswersCarryTypeOriginAndPolicyOnPagesOnly) {
  Fixture f;
  // The path names no file, so type, body and policy must all be those of the start page. The hash
  // shared by all pages comes before the page's own.
  AssetAnswer page = asset_answer(f.assets, "/settings", "corvane://localhost");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "corvane://localhost");
  const std::string csp = header(page, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' 'sha256-bridge' 'sha256-page';"), std::string::npos) << csp;

  AssetAnswer css = asset_answer(f.assets, "/assets/app.css", "corvane://localhost");
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(header(css, "Content-Security-Policy"), "");
  EXPECT_EQ(header(css, "Access-Control-Allow-Origin"), "corvane://localhost");

  AssetAnswer png = asset_answer(f.assets, "/logo/mark.png/", "corvane://localhost");
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, kPng);
}

TEST(AssetServing, FirstAnswersAreWrittenIntoThePageAsDataThatNoTextCanEnd) {
  const std::string page = "<!doctype html><html><head><title>t</title></head><body></body></html>";
  // The title holds a closing script tag, a new script, an ampersand and a comment opener, each of
  // which could disturb the page if copied unescaped.
  const std::string answers = R"({"app_boot":{"title":"</script><script>alert(1)</script> & <!-- x"}})";
  const std::string written = page_with_first_answers(page, answers);

  const std::string open = R"(<script type="application/json" id="first-answers">)";
  const std::size_t start = written.find(open);
  ASSERT_NE(start, std::string::npos) << written;
  // This finds the first closing tag after the block opens. Were the one inside the title left
  // unescaped, it would be found instead and the comparison of the rest of the page would fail.
  const std::size_t end = written.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  // The block is the only thing added, its end is its own and it lies inside the head.
  EXPECT_EQ(written.substr(end), "</script></head><body></body></html>");
  EXPECT_EQ(written.substr(0, start), "<!doctype html><html><head><title>t</title>");
  const std::string block = written.substr(start + open.size(), end - start - open.size());
  for (char c : {'<', '>', '&'}) EXPECT_EQ(block.find(c), std::string::npos) << block;
  // The page reads back exactly the answers.
  EXPECT_EQ(json_parse(block), json_parse(answers));

  EXPECT_EQ(page_with_first_answers("<p>no head</p>", answers), "<p>no head</p>");
}

// "/nope/" loses both slashes and becomes "nope". With the start page left out, all four keys
// fail, and the message carries the cleaned name rather than the path.
TEST(AssetServing, WithoutThePageAMissingFileIsAnError) {
  Fixture f(false);
  AssetAnswer answer = asset_answer(f.assets, "/nope/", "corvane://localhost");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "asset not found: nope");
}

// Cases with empty bytes can be decided only by the name, and "/a.SVG" shows that the extension's
// case is ignored. "/blob" has no extension, so its type comes from the content, including a
// doctype after leading spaces.
TEST(AssetServing, ContentTypeFromNameThenBytes) {
  struct Case {
    std::string_view name, bytes, type;
  } cases[] = {
      {"/assets/index-x1.js", "", "text/javascript; charset=utf-8"},
      {"/a.SVG", "", "image/svg+xml; charset=utf-8"},
      {"/f.woff2", "", "font/woff2"},
      {"/blob", "\x89PNG\r\n\x1a\nxx", "image/png"},
      {"/blob", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"/blob", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml; charset=utf-8"},
      {"/blob", "\x01\x02", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.name, c.bytes), c.type) << c.name;
}

TEST(AssetServing, PercentDecodingKeepsBadEscapesAndReplacesBadUtf8) {
  EXPECT_EQ(percent_decode_lossy("/a%20b%2fc"), "/a b/c");
  EXPECT_EQ(percent_decode_lossy("/100%"), "/100%");
  // "%zz" is not hexadecimal and "%4" is one digit short, so both stay as written.
  EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
}

TEST(AssetTable, DecodesWholeStreamsOnly) {
  std::string big(200000, 'x');
  // Every seventh byte becomes a letter that changes with its position, so a misplaced or repeated
  // stretch of output is likely to show, while the text still compresses strongly.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::uint8_t> stream = compress(big);
  EXPECT_EQ(brotli_decode(stream), big);  // far beyond the compressed size it starts with

  // Half a stream must fail rather than return the part decoded so far, and one extra byte after a
  // complete stream must fail too. A valid stream of nothing is different: it succeeds with an
  // empty text.
  auto cut = stream;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_decode(cut));
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  EXPECT_EQ(brotli_decode(compress("")), "");
}

// Keys need their leading slash and exact case. The corrupt file cannot be fetched, and iteration
// passes over it without stopping, so the files after it are still visited.
TEST(AssetTable, LookupIsExactAndIterationSkipsBrokenFiles) {
  Fixture f;
  EXPECT_NE(asset_find(f.assets, "/index.html"), nullptr);
  EXPECT_EQ(asset_find(f.assets, "index.html"), nullptr);
  EXPECT_EQ(asset_find(f.assets, "/Index.html"), nullptr);
  EXPECT_FALSE(asset_get(f.assets, "/broken.html"));

  std::vector<std::string> keys;
  asset_for_each(f.assets, [&](std::string_view key, const std::string&) { keys.emplace_back(key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/assets/app.css", "/docs/index.html", "/index.html",
                                            "/logo/mark.png"}));
  EXPECT_EQ(asset_page_hashes(f.assets, "/index.html"), (std::vector<std::string>{"'sha256-bridge'", "'sha256-page'"}));
  EXPECT_EQ(asset_page_hashes(f.assets, "/about.html"), std::vector<std::string>{"'sha256-bridge'"});
}

TEST(ContentPolicy, HashesGoIntoScriptSrcOnly) {
  const std::vector<std::string> hashes = {script_hash(""), "'sha256-two'"};
  EXPECT_EQ(hashes[0], "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 is two quotes, the seven characters of "sha256-" and 44 of Base64, the padded length of a
  // 32-byte digest.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' "
            "'sha256-two'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; media-src 'self' data:; "
            "font-src 'self' data:; connect-src 'self'");
  // With no hashes the result must equal the constant policy exactly, with no stray space in
  // script-src.
  EXPECT_EQ(content_security_policy({}), kContentSecurityPolicy);
}
