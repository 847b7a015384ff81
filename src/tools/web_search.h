// The web_search tool: Brave Search, Tavily, a SearXNG instance or DuckDuckGo, chosen from the tool
// settings and the stored keys, with DuckDuckGo as the fallback when the chosen back end fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_config.h"
#include "tools/duckduckgo.h"
#include "tools/tool_args.h"

// "brave", "tavily", "searxng" or "duckduckgo".
std::string search_provider_parse(const ToolsConfig& tools, bool brave_key, bool tavily_key);

std::optional<SearchHit> brave_results_map(const Json& item);
std::optional<SearchHit> searxng_results_map(const Json& item);
std::string search_results_format(std::string_view provider, std::string_view query, const std::vector<SearchHit>& hits);

// The tool: "query" and the optional count (8 when absent, 1 to 20).
ToolText web_search(const ToolsConfig& tools, std::string_view query, std::optional<std::uint64_t> count);
