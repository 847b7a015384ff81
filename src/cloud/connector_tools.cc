// The connector's MCP traffic: listing its tools (kept 300 s), calling one, and its status, over the
// shared MCP HTTP client; every exchange carries a fresh access token.
#include "cloud/connector.h"

#include "mcp_client/mcp_http.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/text.h"

namespace {
constexpr std::int64_t kCacheMs = 300000;

// A client of the shared MCP HTTP transport on the connector's own connection pool, with a fresh token.
McpHttpClient connector_mcp_client(ConnectorState& connector, std::string token) {
  return mcp_http_client_new(connector_mcp_endpoint(connector), std::move(token), connector.http);
}

Json tools_to_json(const std::vector<McpToolSpec>& tools) {
  Json out = Json::array();
  for (const McpToolSpec& tool : tools)
    out.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  return out;
}

// Entries that mcp_tool_parse does not accept are skipped, so one bad entry does not spoil the
// list.
std::vector<McpToolSpec> tools_from_json(const Json& list) {
  std::vector<McpToolSpec> out;
  for (const Json& entry : list)
    if (auto tool = mcp_tool_parse(entry)) out.push_back(std::move(*tool));
  return out;
}
}  // namespace

Result<std::vector<McpToolSpec>> connector_tools_list(ConnectorState& connector) {
  {
    // The block ends the lock before any network traffic. Two callers that both find the cache
    // stale may therefore both fetch, and the later one to finish overwrites the entry. An entry
    // aged 299999 ms still serves; at 300000 ms it is fetched anew.
    auto cache = TRY(connector.tools.lock());
    if (cache->tools && now_ms() - cache->fetched_at < kCacheMs) return tools_from_json(*cache->tools);
  }
  McpHttpClient client = connector_mcp_client(connector, TRY(connector_access_token(connector)));
  // The MCP session has to be initialized before tools/list. A failure here or below returns early
  // and leaves the old cache entry untouched.
  if (auto init = mcp_http_initialize(client); !init) return fail("CONNECTOR_ERROR", init.error().message, 502);
  auto listed = mcp_http_tools_list(client);
  if (!listed) return fail("CONNECTOR_ERROR", listed.error().message, 502);
  std::vector<McpToolSpec> tools = std::move(listed->tools);
  const std::int64_t fetched_at = now_ms();
  {
    auto cache = TRY(connector.tools.lock());
    *cache = ConnectorToolsCache{fetched_at, tools_to_json(tools)};
  }
  return tools;
}

std::expected<ConnectorCallResult, std::string> connector_tool_call(ConnectorState& connector, std::string_view name,
                                                                    const Json& arguments) {
  // Goes straight to the call, without initialize and without looking at the cached list, so an
  // unknown tool name is left for the service to refuse. Only the error's message is kept.
  auto token = connector_access_token(connector);
  if (!token) return std::unexpected(token.error().message);
  auto result = mcp_http_tools_call(connector_mcp_client(connector, std::move(*token)), name, arguments);
  if (!result) return std::unexpected(std::move(result).error().message);
  return *result;
}

OrderedJson connector_status(ConnectorState& connector) {
  std::size_t count = 0;
  if (connector_tokens_present(connector)) {
    if (auto tools = connector_tools_list(connector)) count = tools->size();
  }
  OrderedJson out = OrderedJson::object();
  // The tokens are looked up a second time on purpose: listing may try a refresh, and a refused
  // refresh forgets them. The answer is then connected false with count 0, whereas a listing that
  // fails with the tokens kept gives true with 0.
  out["connected"] = connector_tokens_present(connector);
  out["toolCount"] = count;
  return out;
}
