#include "platform/url.h"

#include <gtest/gtest.h>

TEST(Url, EncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g+h", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string_view("\0%", 2), "%00%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(WebUrl, ParsesAsBrowsersDo) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> href;  // none: refused
  };
  const Case cases[] = {
      {"https://example.com/page#section", "https://example.com/page#section"},
      {"  HTTP://User:P w@EXAMPLE.com:80/a/./b/../c?q=a b#f g\n", "http://User:P%20w@example.com/a/c?q=a%20b#f%20g"},
      {"http:example.com", "http://example.com/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https://example.com/caf\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://example.com/caf%C3%A9?%C3%A9#%C3%A9"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
      {"https://\xEF\xBD\x85x\xE3\x80\x82\x63om/", "https://ex.com/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:00080/", "https://example.com:80/"},
      {"http://example.com:65536/", std::nullopt},
      {"http://example.com:8a/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://foo.0x/", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://%zz/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://user@/", std::nullopt},
      {"https:", std::nullopt},
      {"//example.com/", std::nullopt},
      {"example.com", std::nullopt},
      {"xn--a.com", std::nullopt},
      {"http://xn--a.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<WebUrl> url = web_url_parse(c.in);
    if (!c.href) {
      EXPECT_FALSE(url && !url->host.empty()) << c.in << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->href(), *c.href) << c.in;
  }
  const WebUrl v6 = *web_url_parse("http://[::1]:3000/x");
  EXPECT_EQ(v6.host_bare(), "::1");
  EXPECT_EQ(v6.port_or_default(), 3000);
  EXPECT_EQ(web_url_parse("https://a.test/")->port_or_default(), 443);
  // Other schemes are read by name only, so that their callers can refuse them.
  EXPECT_EQ(web_url_parse("file:///etc/passwd")->scheme, "file");
  EXPECT_TRUE(web_url_parse("mailto:x@y")->host.empty());
}

TEST(WebUrl, ResolvesReferencesAgainstABase) {
  const WebUrl base = *web_url_parse("https://example.com/dir/page.html?x=1#top");
  struct Case {
    std::string_view ref;
    std::string_view href;
  };
  const Case cases[] = {
      {"/root", "https://example.com/root"},
      {"other.html", "https://example.com/dir/other.html"},
      {"../../../up", "https://example.com/up"},
      {"?q", "https://example.com/dir/page.html?q"},
      {"#f", "https://example.com/dir/page.html?x=1#f"},
      {"", "https://example.com/dir/page.html?x=1"},
      {"//other.test/p", "https://other.test/p"},
      {"https:rel", "https://example.com/dir/rel"},
      {"http:rel", "http://rel/"},
  };
  for (const Case& c : cases) {
    const std::optional<WebUrl> url = web_url_parse(c.ref, &base);
    ASSERT_TRUE(url) << c.ref;
    EXPECT_EQ(url->href(), c.href) << c.ref;
  }
  EXPECT_FALSE(web_url_parse("http://[bad", &base));
}
