/*
 * Turns a query into a numbered text list of web hits. web_search checks its arguments, has
 * search_provider_parse pick a back end, and calls the function that builds that back end's
 * request. provider_search sends it, and a mapping function turns each JSON item into a SearchHit
 * before search_results_format writes the text. When a back end other than DuckDuckGo fails, the
 * same query and count go to DuckDuckGo and the failure is named in the result. Keys are read anew
 * on each call and no state is kept between calls.
 */
#include "tools/web_search.h"

#include <fmt/format.h>

#include "platform/endpoints.h"
#include "platform/text.h"
#include "platform/url.h"
#include "storage/secret_store.h"
#include "tools/html_text.h"

namespace {
// Compared with the trimmed query's length. The error text in web_search spells the number out, so
// the two must change together.
constexpr std::size_t kMaxQueryChars = 400;
constexpr std::size_t kDefaultCount = 8;
constexpr std::size_t kMaxCount = 20;
// Applied in searxng_results_map, and so to both SearXNG and Tavily hits.
constexpr std::size_t kMaxSnippetChars = 500;

using Hits = std::expected<std::vector<SearchHit>, std::string>;

// The results of a JSON answer: the array at `pointer`, each item mapped, the first `count` kept.
Hits hits_from_answer(const HttpResponse& response, const Json::json_pointer& pointer,
                      std::optional<SearchHit> (*map)(const Json&), std::size_t count) {
  auto parsed = json_parse_or_reason(response.body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Json& answer = *parsed;
  std::vector<SearchHit> hits;
  // A valid answer without the array counts as zero hits, not as a failure, so web_search reports
  // no results and does not turn to DuckDuckGo. Only a body that does not parse is an error here.
  if (!answer.contains(pointer)) return hits;
  const Json& list = answer.at(pointer);
  if (!list.is_array()) return hits;
  for (const Json& item : list) {
    // The limit counts accepted hits, not items read: with a count of 3, a list of one unusable
    // item and three good ones still gives three hits.
    if (hits.size() >= count) break;
    if (auto hit = map(item)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// Sends one back end's request and reads the array at `pointer` of its JSON answer. `name` opens the
// error texts; `status_hint` follows the HTTP status when the back end refuses.
Hits provider_search(HttpRequest request, std::string_view name, std::string_view status_hint,
                     const char* pointer, std::optional<SearchHit> (*map)(const Json&), std::size_t count) {
  auto client = search_http_client();
  if (!client) return std::unexpected(client.error());
  request.timeout_ms = kSearchTimeoutMs;
  // A redirect would carry the request's headers, a provider's key among them, to wherever it points: a
  // keyed request is answered where it was sent or not at all.
  request.follow_redirects = request.headers.empty();
  auto response = http_send(*client, request);
  if (!response) return std::unexpected(fmt::format("{}: {}", name, response.error().message));
  // Any status outside 200 to 299 is a failure that the caller can fall back from. With an empty
  // hint, a 401 from Brave reads "Brave Search answered HTTP 401".
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("{} answered HTTP {}{}", name, response->status, status_hint));
  return hits_from_answer(*response, Json::json_pointer(pointer), map, count);
}

Hits brave_search(std::string_view query, std::size_t count, const std::string& key) {
  HttpRequest request;
  request.url = fmt::format("{}/res/v1/web/search?q={}&count={}", endpoint_url("brave"), url_encode(query), count);
  // These headers also switch redirects off in provider_search, which follows them only for a
  // request without headers.
  request.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
  return provider_search(std::move(request), "Brave Search", "", "/web/results", brave_results_map, count);
}

Hits tavily_search(std::string_view query, std::size_t count, const std::string& key) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_url("tavily") + "/search";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = json_dump(Json{{"query", std::string(query)}, {"max_results", count}});
  // Tavily's items are read by the SearXNG mapper because it looks for the same three fields:
  // title, url and content.
  return provider_search(std::move(request), "Tavily", "", "/results", searxng_results_map, count);
}

// The request carries no count, so the list is cut to size only when the answer is read. The path
// is appended to the base, so a base ending in "/sx" is asked at "/sx/search".
Hits searxng_search(std::string_view query, std::size_t count, const std::string& base) {
  HttpRequest request;
  request.url = fmt::format("{}/search?q={}&format=json", base, url_encode(query));
  return provider_search(std::move(request), "SearXNG", " (is the JSON format enabled on that instance?)", "/results",
                         searxng_results_map, count);
}
}  // namespace

// A setting is honoured only if its back end can be used; otherwise the order is Brave, Tavily,
// SearXNG, DuckDuckGo. "tavily" without a Tavily key but with a Brave key gives "brave". The
// setting "brave" needs no test of its own because Brave already comes first in that order.
// web_search relies on a keyed name being returned only when its flag is true.
std::string search_provider_parse(const ToolsConfig& tools, bool brave_key, bool tavily_key) {
  bool searxng = !tools.searxng_url.empty();
  const std::string& wanted = tools.search_provider;
  if (wanted == "duckduckgo") return "duckduckgo";
  if (wanted == "tavily" && tavily_key) return "tavily";
  if (wanted == "searxng" && searxng) return "searxng";
  if (brave_key) return "brave";
  if (tavily_key) return "tavily";
  if (searxng) return "searxng";
  return "duckduckgo";
}

// Needs a string title and a string url, else the item is dropped; a missing or non-string
// description just leaves the snippet empty. Title and description go through html_fragment_text
// because they can hold markup and entities.
std::optional<SearchHit> brave_results_map(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = item.find("title");
  auto url = item.find("url");
  if (title == item.end() || !title->is_string() || url == item.end() || !url->is_string()) return std::nullopt;
  auto description = item.find("description");
  std::string snippet = description != item.end() && description->is_string() ? description->get<std::string>() : "";
  return SearchHit{html_fragment_text(title->get<std::string>()), url->get<std::string>(), html_fragment_text(snippet)};
}

std::optional<SearchHit> searxng_results_map(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = item.find("title");
  auto url = item.find("url");
  if (title == item.end() || !title->is_string() || url == item.end() || !url->is_string()) return std::nullopt;
  auto content = item.find("content");
  std::string snippet =
      content != item.end() && content->is_string() ? truncate_chars(content->get<std::string>(), kMaxSnippetChars) : "";
  // The title is only trimmed, so any tags in it stay as plain characters.
  return SearchHit{std::string(trim(title->get<std::string>())), url->get<std::string>(), std::move(snippet)};
}

std::string search_results_format(std::string_view provider, std::string_view query, const std::vector<SearchHit>& hits) {
  if (hits.empty()) return fmt::format("No results for \"{}\" ({}).", query, provider);
  std::string out = fmt::format("Search results for \"{}\" ({}):\n", query, provider);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    out += fmt::format("\n{}. {}\n   {}\n", i + 1, hits[i].title, hits[i].url);
    // A hit without a snippet gets no third line, which avoids a blank indented one.
    if (!hits[i].snippet.empty()) out += fmt::format("   {}\n", hits[i].snippet);
  }
  out += "\nUse web_fetch to read a page.";
  return out;
}

ToolText web_search(const ToolsConfig& tools, std::string_view raw_query, std::optional<std::uint64_t> count_arg) {
  // Trimmed before both checks, so blanks alone count as empty and outer blanks do not use up the
  // length limit.
  std::string query(trim(raw_query));
  if (query.empty()) return std::unexpected("query is required");
  if (char_count(query) > kMaxQueryChars) return std::unexpected("Keep the query under 400 characters");
  // The clamp works on the 64-bit value before the cast, so a huge count cannot wrap to a small
  // one where size_t is narrower. 0 becomes 1, 50 becomes 20, and an absent count is 8.
  std::size_t count = count_arg ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*count_arg, 1, kMaxCount))
                                : kDefaultCount;
  std::optional<std::string> brave_key = secret_store_get("search-brave-key");
  std::optional<std::string> tavily_key = secret_store_get("search-tavily-key");
  std::string provider = search_provider_parse(tools, brave_key.has_value(), tavily_key.has_value());
  // Dereferencing a key is valid here because search_provider_parse names a keyed back end only
  // when that key was found.
  Hits hits = provider == "brave"     ? brave_search(query, count, *brave_key)
              : provider == "tavily"  ? tavily_search(query, count, *tavily_key)
              : provider == "searxng" ? searxng_search(query, count, tools.searxng_url)
                                      : duckduckgo_search(query, count);
  // An empty list is a success too, so it is reported as "No results" under the chosen provider's
  // name.
  if (hits) return search_results_format(provider, query, *hits);
  if (provider == "duckduckgo") return std::unexpected(hits.error());
  Hits fallback = duckduckgo_search(query, count);
  // Both causes are reported, the chosen back end's first.
  if (!fallback) return std::unexpected(fmt::format("{}. {}", hits.error(), fallback.error()));
  return fmt::format("({}; used DuckDuckGo instead)\n{}", hits.error(), search_results_format("duckduckgo", query, *fallback));
}
