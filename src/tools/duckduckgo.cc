/*
 * Searches DuckDuckGo's result pages and turns their HTML into a list of hits. duckduckgo_search
 * asks the HTML page first and the lite page second, each through curl_fetch and, when that brings
 * no 200, client_fetch. The body of a 200 goes to page_results, which pairs links with snippets,
 * unwraps redirect links and drops ads. Hits or a plain "No results" end the search at once;
 * anything else moves on to the next page, and a bot check seen on the way decides which error is
 * returned at the end.
 */
#include "tools/duckduckgo.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <optional>

#include "platform/endpoints.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tools/html_text.h"

namespace {
constexpr std::string_view kDomain = "duckduckgo.com";
constexpr std::string_view kBotCheckMessage =
    "DuckDuckGo is asking for a bot check right now. Try again in a few minutes, or add a Brave or Tavily key in "
    "Settings → Tools.";
constexpr std::string_view kNoResultsMessage =
    "DuckDuckGo did not return results. Try again, or add a Brave or Tavily key in Settings → Tools.";
// Longer than the 20 seconds curl is given by --max-time, so curl normally ends by itself and
// still reports a status.
constexpr auto kCurlWait = std::chrono::seconds(25);
// What a curl run may bring back before it is abandoned.
constexpr std::size_t kMaxCurlOutput = 16 << 20;

// The patterns are held by reference; they are function-local statics, so they outlive any page.
struct ResultPage {
  std::string url;
  const RE2& link;
  const RE2& snippet;
};

// Group 1 is the address and group 2 the title, as page_results expects. This pattern needs class
// before href, the lite one href before class.
const RE2& html_link() {
  static const RE2 re(R"re((?is)<a[^>]*class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  return re;
}
const RE2& html_snippet() {
  static const RE2 re(R"re((?is)class="result__snippet"[^>]*>(.*?)</(?:a|div|td)>)re");
  return re;
}
const RE2& lite_link() {
  static const RE2 re(R"re((?is)<a[^>]*href="([^"]+)"[^>]*class=['"]result-link['"][^>]*>(.*?)</a>)re");
  return re;
}
const RE2& lite_snippet() {
  static const RE2 re(R"re((?is)class=['"]result-snippet['"][^>]*>(.*?)</td>)re");
  return re;
}

// An answer with any HTTP status; a fetch that got no usable answer is a nullopt instead.
struct Attempt {
  int status = 0;
  std::string body;
};

std::optional<Attempt> curl_fetch(const std::string& curl, std::string_view query, const std::string& url) {
  ProcessSpec spec;
  spec.program = curl;
  // The "q=" in front makes curl encode the rest as plain text, even a query that starts with "@".
  // Without -L a redirect comes back as its 3xx status, which leads the caller to client_fetch.
  spec.args = {"-s", "-S", "--max-time", "20", "-A", std::string(kSearchUserAgent), "-w", "\n%{http_code}",
               "--data-urlencode", fmt::format("q={}", query), url};
  spec.err = StdioMode::Null;
  auto child = process_spawn(spec);
  if (!child) return std::nullopt;
  std::string out;
  bool overflow = false;
  Cancel stop;
  PumpOptions options;
  options.cancel = &stop;
  options.deadline = std::chrono::steady_clock::now() + kCurlWait;
  options.on_stdout = [&](std::string_view chunk) {
    out.append(chunk);
    // The flag is needed besides the cancel: a cut-off body is then rejected however the pump says
    // it ended.
    if (out.size() > kMaxCurlOutput) {
      overflow = true;
      stop.cancel();
    }
  };
  PumpResult result = process_pump(*child, options);
  if (result.end != PumpEnd::Exited || overflow) return std::nullopt;
  std::string text = utf8_lossy(out);
  // The last newline is the one -w wrote, so newlines in the body do no harm: "a\nb\n200" gives
  // the body "a\nb" and status 200.
  std::size_t nl = text.rfind('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string_view code = trim(std::string_view(text).substr(nl + 1));
  // At most five digits keeps the sum below from overflowing.
  if (code.empty() || code.size() > 5) return std::nullopt;
  unsigned long status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned long>(c - '0');
  }
  if (status > 65535) return std::nullopt;
  return Attempt{static_cast<int>(status), text.substr(0, nl)};
}

std::optional<Attempt> client_fetch(const HttpClient& client, std::string_view query, const std::string& url) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "q=" + url_encode(query);
  request.timeout_ms = kSearchTimeoutMs;
  request.follow_redirects = true;
  auto response = http_send(client, request);
  if (!response) return std::nullopt;
  return Attempt{response->status, utf8_lossy(response->body)};
}

// Works in two passes, because a link's snippet is looked for only up to where the next link
// starts.
std::vector<SearchHit> page_results(std::string_view body, const RE2& link, const RE2& snippet) {
  struct Found {
    std::size_t start;
    std::string href, title;
  };
  std::vector<Found> links;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos < body.size() && link.Match(input, pos, body.size(), RE2::UNANCHORED, groups, 3)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - body.data());
    links.push_back(Found{start, std::string(groups[1].data(), groups[1].size()),
                          std::string(groups[2].data(), groups[2].size())});
    // Steps on by at least one byte, so the loop ends whatever the pattern matches.
    pos = start + std::max<std::size_t>(groups[0].size(), 1);
  }
  std::vector<SearchHit> hits;
  for (std::size_t k = 0; k < links.size(); ++k) {
    // With links at 100 and 900, the first searches bytes 100 to 899. A result without a snippet
    // thus keeps an empty one instead of taking its neighbour's.
    std::size_t end = k + 1 < links.size() ? links[k + 1].start : body.size();
    re2::StringPiece part(body.data() + links[k].start, end - links[k].start);
    re2::StringPiece snip[2];
    std::string snippet_text;
    if (snippet.Match(part, 0, part.size(), RE2::UNANCHORED, snip, 2))
      snippet_text = html_fragment_text(std::string_view(snip[1].data(), snip[1].size()));
    std::string address = duckduckgo_link_unwrap(links[k].href);
    // Tested after unwrapping, so the real target is judged. Relative links and an empty uddg
    // value are dropped here too.
    if (address.size() < 4 || is_duckduckgo_ad(address) || !address.starts_with("http")) continue;
    hits.push_back(SearchHit{html_fragment_text(links[k].title), std::move(address), std::move(snippet_text)});
  }
  return hits;
}
}  // namespace

std::expected<HttpClient, std::string> search_http_client() {
  auto client = http_client_new(HttpClientConfig{std::string(kSearchUserAgent), 0});
  if (!client) return std::unexpected(client.error().message);
  return std::move(*client);
}

bool is_bot_check_page(std::string_view body) {
  std::string lower = to_lower_unicode(body);
  return lower.find("anomaly") != std::string::npos || lower.find("unusual traffic") != std::string::npos ||
         lower.find("captcha") != std::string::npos;
}

std::string duckduckgo_link_unwrap(std::string_view href) {
  std::string text;
  for (std::size_t i = 0; i < href.size();) {
    if (href.substr(i).starts_with("&amp;")) {
      text += '&';
      i += 5;
    } else {
      text += href[i++];
    }
  }
  // parse_absolute_uri refuses an address without a scheme.
  if (text.starts_with("//")) text = "https:" + text;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return text;
  std::string_view host(parsed->encoded_host());
  // Compares the end of the host, so html.duckduckgo.com matches too; the length test comes first
  // to keep the subtraction from wrapping.
  if (host.size() < kDomain.size() || host.substr(host.size() - kDomain.size()) != kDomain) return text;
  if (!std::string_view(parsed->encoded_path()).starts_with("/l/")) return text;
  for (auto param : parsed->params())
    if (param.key == "uddg") return std::string(param.has_value ? param.value : "");
  return text;
}

bool is_duckduckgo_ad(std::string_view address) {
  return address.find(std::string(kDomain) + "/y.js") != std::string_view::npos ||
         address.find("ad_provider") != std::string_view::npos || address.find("ad_domain") != std::string_view::npos;
}

std::expected<std::vector<SearchHit>, std::string> duckduckgo_search(std::string_view query, std::size_t count) {
  auto client = search_http_client();
  if (!client) return std::unexpected(client.error());
  auto curl = program_find_on_path("curl");
  const ResultPage pages[] = {
      {endpoint_url("duckduckgo") + "/html/", html_link(), html_snippet()},
      {endpoint_url("duckduckgo-lite") + "/lite/", lite_link(), lite_snippet()},
  };
  // Kept across both pages: a bot check on the first still picks the message when the second
  // merely brings nothing.
  bool bot = false;
  for (const ResultPage& page : pages) {
    std::vector<Attempt> attempts;
    if (curl)
      if (auto attempt = curl_fetch(curl->string(), query, page.url)) attempts.push_back(std::move(*attempt));
    bool have_200 = std::any_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.status == 200; });
    if (!have_200)
      if (auto attempt = client_fetch(*client, query, page.url)) attempts.push_back(std::move(*attempt));
    for (const Attempt& attempt : attempts) {
      if (attempt.status == 200) {
        std::vector<SearchHit> hits = page_results(attempt.body, page.link, page.snippet);
        if (!hits.empty()) {
          if (hits.size() > count) hits.resize(count);
          return hits;
        }
        // Looked at only when no hits were found, so a result that mentions a captcha is not
        // mistaken for a check. It comes before the "No results" test, so a page with both counts
        // as a bot check.
        if (is_bot_check_page(attempt.body)) bot = true;
        else if (attempt.body.find("No results") != std::string::npos ||
                 attempt.body.find("No  results") != std::string::npos)
          return std::vector<SearchHit>{};
      } else if (attempt.status == 202 || attempt.status == 403) {
        // These two statuses count as a bot check whatever the body says; other statuses need the
        // wording.
        bot = true;
      } else if (is_bot_check_page(attempt.body)) {
        bot = true;
      }
    }
  }
  return std::unexpected(std::string(bot ? kBotCheckMessage : kNoResultsMessage));
}
