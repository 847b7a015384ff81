// The connector's MCP traffic: listing its tools (kept 300 s), calling one, and its status. The MCP
// transport is JSON-RPC 2.0 over HTTP, one request per POST, protocol revision "2025-06-18", the answer
// as plain JSON or as an event stream; every exchange carries a fresh access token.
#include "cloud/connector.h"

#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/text.h"

namespace {
constexpr std::int64_t kCacheMs = 300000;
constexpr long kListTimeoutMs = 20000;
constexpr long kCallTimeoutMs = 300000;
constexpr const char* kProtocolVersion = "2025-06-18";

// The last JSON event of an event stream: data lines joined without a separator, blank lines end events.
std::optional<Json> event_stream_message(std::string_view body) {
  std::optional<Json> message;
  std::string data;
  auto flush = [&] {
    if (!data.empty())
      if (auto parsed = json_parse(data)) message = std::move(parsed);
    data.clear();
  };
  for (std::size_t start = 0; start <= body.size();) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) data += trim(line.substr(5));  // leading white space dropped
    else if (trim(line).empty()) flush();
    start = end + 1;
  }
  flush();
  return message;
}

// One JSON-RPC call: the "result" value, or the error text.
std::expected<Json, std::string> mcp_rpc(const HttpClient& http, const std::string& url, const std::string& bearer,
                                         const std::string& method, const Json& params, long timeout_ms) {
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = {{"Authorization", "Bearer " + bearer},
                                  {"Accept", "application/json, text/event-stream"},
                                  {"MCP-Protocol-Version", kProtocolVersion},
                                  {"Content-Type", "application/json"}},
                      .body = json_dump(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}),
                      .timeout_ms = timeout_ms};
  auto response = http_send(http, request);
  if (!response) return std::unexpected(response.error().message);
  if (response->status == 402) return std::unexpected("Not enough Kestrova credits");
  if (response->status == 401) return std::unexpected("UNAUTHORIZED");
  const std::string type = response->header("content-type").value_or("");
  std::optional<Json> message = type.find("text/event-stream") != std::string::npos
                                    ? event_stream_message(response->body)
                                    : json_parse(response->body);
  if (!message) return std::unexpected("MCP server returned HTTP " + std::to_string(response->status));
  if (message->is_object() && message->contains("error")) {
    const Json& error = (*message)["error"];
    return std::unexpected(error.is_object() && error.contains("message") && error["message"].is_string()
                               ? error["message"].get<std::string>()
                               : std::string("MCP error"));
  }
  if (!message->is_object() || !message->contains("result")) return std::unexpected("MCP response without result");
  return (*message)["result"];
}

std::optional<McpToolSpec> tool_spec_parse(const Json& entry) {
  auto name = json_raw_str_arg(entry, "name");
  if (!name) return std::nullopt;
  Json schema = entry.contains("inputSchema") ? entry["inputSchema"] : Json{{"type", "object"}};
  return McpToolSpec{std::move(*name), json_str_arg(entry, "description"), std::move(schema)};
}

ConnectorCallResult tool_result_text(const Json& result) {
  ConnectorCallResult out;
  if (!result.is_object()) return out;
  out.is_error = json_flag_arg(result, "isError");
  if (result.contains("content") && result["content"].is_array()) {
    for (const Json& item : result["content"]) {
      auto type = json_raw_str_arg(item, "type");
      if (!type) continue;
      if (*type == "text") {
        out.text += json_str_arg(item, "text") + "\n";
      } else if (*type == "resource" || *type == "resource_link") {
        std::string uri = item.contains("uri") ? json_str_arg(item, "uri")
                                               : (item.contains("resource") ? json_str_arg(item["resource"], "uri") : "");
        out.text += "[resource] " + uri + "\n";
      } else {
        out.text += "[" + *type + " content]\n";
      }
    }
  }
  if (out.text.empty() && result.contains("structuredContent")) out.text = json_dump(result["structuredContent"]);
  while (!out.text.empty() && std::isspace(static_cast<unsigned char>(out.text.back()))) out.text.pop_back();
  return out;
}

Json tools_to_json(const std::vector<McpToolSpec>& tools) {
  Json out = Json::array();
  for (const McpToolSpec& tool : tools)
    out.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  return out;
}

std::vector<McpToolSpec> tools_from_json(const Json& list) {
  std::vector<McpToolSpec> out;
  for (const Json& entry : list)
    if (auto tool = tool_spec_parse(entry)) out.push_back(std::move(*tool));
  return out;
}
}  // namespace

Result<std::vector<McpToolSpec>> connector_tools_list(ConnectorState& connector) {
  {
    auto cache = TRY(connector.tools.lock());
    if (cache->tools && now_ms() - cache->fetched_at < kCacheMs) return tools_from_json(*cache->tools);
  }
  const std::string token = TRY(connector_access_token(connector));
  const std::string url = connector_mcp_endpoint(connector);
  const Json init_params = {{"capabilities", Json::object()},
                            {"clientInfo", {{"name", "kestrova-agent"}, {"version", "0.1.2"}}},
                            {"protocolVersion", kProtocolVersion}};
  if (auto init = mcp_rpc(connector.http, url, token, "initialize", init_params, kListTimeoutMs); !init)
    return fail("CONNECTOR_ERROR", init.error(), 502);
  auto listed = mcp_rpc(connector.http, url, token, "tools/list", Json::object(), kListTimeoutMs);
  if (!listed) return fail("CONNECTOR_ERROR", listed.error(), 502);
  std::vector<McpToolSpec> tools;
  if (listed->is_object() && listed->contains("tools") && (*listed)["tools"].is_array())
    tools = tools_from_json((*listed)["tools"]);
  const std::int64_t fetched_at = now_ms();
  {
    auto cache = TRY(connector.tools.lock());
    *cache = ConnectorToolsCache{fetched_at, tools_to_json(tools)};
  }
  return tools;
}

std::expected<ConnectorCallResult, std::string> connector_tool_call(ConnectorState& connector, std::string_view name,
                                                                    const Json& arguments) {
  auto token = connector_access_token(connector);
  if (!token) return std::unexpected(token.error().message);
  auto result = mcp_rpc(connector.http, connector_mcp_endpoint(connector), *token, "tools/call",
                        Json{{"arguments", arguments}, {"name", name}}, kCallTimeoutMs);
  if (!result) return std::unexpected(std::move(result).error());
  return tool_result_text(*result);
}

OrderedJson connector_status(ConnectorState& connector) {
  std::size_t count = 0;
  if (connector_tokens_present()) {
    if (auto tools = connector_tools_list(connector)) count = tools->size();
  }
  OrderedJson out = OrderedJson::object();
  out["connected"] = connector_tokens_present();
  out["toolCount"] = count;
  return out;
}
