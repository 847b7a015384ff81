// Web search without a key: DuckDuckGo's HTML and lite result pages, fetched with curl when it is
// installed and with our own HTTP client otherwise, and read with regular expressions. Tells a page with
// results from a genuine empty result and from a bot check. Also the search hit record and the HTTP client
// that every search back end uses.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36";
inline constexpr long kSearchTimeoutMs = 20'000;

// A desktop browser's User-Agent; each request of it has a 20-second limit and follows redirects.
std::expected<HttpClient, std::string> search_http_client();

// At most `count` hits (an empty list is a genuine empty result), or the message for the model.
std::expected<std::vector<SearchHit>, std::string> duckduckgo_search(std::string_view query, std::size_t count);

bool is_bot_check_page(std::string_view body);
// The target of a DuckDuckGo redirect link ("//duckduckgo.com/l/?uddg=..."), else the link itself.
std::string duckduckgo_link_unwrap(std::string_view href);
bool is_duckduckgo_ad(std::string_view address);
