#include "tools/tool_list.h"

#include <fmt/format.h>

#include "platform/kept_last.h"
#include "platform/text.h"

#include "cloud/account_seam.h"
#include "runs/agent_event.h"
#include "runs/run_registry.h"
#include "tools/tools.h"

namespace {
std::vector<Json> tool_defs_build(const std::vector<std::string>& disabled) {
  std::vector<Json> out;
  for (Json& def : builtin_tool_defs()) {
    if (!def.is_object() || !def.contains("name") || !def["name"].is_string()) continue;
    const auto category = tool_category(def["name"].get<std::string>());
    if (!category || !tool_category_enabled(disabled, *category)) continue;
    out.push_back(std::move(def));
  }
  for (Json& def : agent_tool_defs()) out.push_back(std::move(def));
  return out;
}
}  // namespace

// Every native run asks for the list; it changes only when the user turns a group of tools on or off,
// so the last list built is kept with the choice it was built for.
std::shared_ptr<const std::vector<Json>> tool_defs_enabled(const std::vector<std::string>& disabled) {
  // Never destroyed: runs may still ask while the program exits.
  static auto* kept = new KeptLast<std::vector<std::string>, std::shared_ptr<const std::vector<Json>>>();
  return kept->get(disabled, [&] { return std::make_shared<const std::vector<Json>>(tool_defs_build(disabled)); });
}

namespace {
constexpr std::size_t kToolNameMaxBytes = 64;
// The notice that tells what of a server's tool list a run did not take.
constexpr std::string_view kToolsLimitedCode = "MCP_TOOLS_LIMITED";

// The room left in one request for the definitions of outside servers' tools, taken in the order the
// tools are offered: once a definition does not fit, it and every later one are left out.
struct RequestRoom {
  std::size_t used = 0;
  bool full = false;
  bool take(const Json& def) {
    if (full) return false;
    const std::size_t bytes = json_dump(def).size();
    if (used + bytes > kMcpRequestToolsMaxBytes) {
      full = true;
      return false;
    }
    used += bytes;
    return true;
  }
};

// Connects the enabled servers at the same time; their tools follow the others in the servers' order, and
// each server that could not be reached gets one notice, naming it, once all were tried.
void user_mcp_tools_add(AppCore& core, const RunContext& ctx, const AppConfig& settings, NativeTools& out,
                        std::vector<Json>& added, RequestRoom& room) {
  if (std::ranges::none_of(settings.mcp_servers, &McpServerConfig::enabled)) return;
  auto user = std::make_shared<UserMcpTools>();
  std::vector<Json> defs;
  std::vector<NoticeEvent> notices;  // in the servers' order
  std::vector<const McpServerConfig*> enabled;
  for (const McpServerConfig& server : settings.mcp_servers)
    if (server.enabled) enabled.push_back(&server);
  std::vector<Result<McpClient>> connected = mcp_user_connect_all(enabled, &ctx.cancel);
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    const McpServerConfig& server = *enabled[i];
    auto& client = connected[i];
    if (!client) {
      notices.push_back(NoticeEvent{"MCP_SERVER_FAILED", fmt::format("{}: {}", server.name, client.error().message)});
      continue;
    }
    for (const McpToolSpec& tool : client->tools) {
      std::string offered = mcp_offered_name(server.name, tool.name);
      if (user->routes.contains(offered)) continue;
      Json def{{"name", offered},
               {"description", fmt::format("[{} MCP] {}", server.name, tool.description)},
               {"input_schema", tool.input_schema}};
      if (!room.take(def)) {
        ++client->bounded.over_request_bytes;
        continue;
      }
      user->routes.emplace(std::move(offered), UserMcpRoute{server.name, tool.name});
      defs.push_back(std::move(def));
    }
    if (std::string limited = mcp_tools_bound_notice(server.name, client->bounded); !limited.empty())
      notices.push_back(NoticeEvent{std::string(kToolsLimitedCode), std::move(limited)});
    user->clients[server.name] = std::make_shared<McpClient>(std::move(*client));
  }
  for (NoticeEvent& notice : notices) agent_event_emit(core, ctx, AgentEvent{std::move(notice)});
  for (Json& def : defs) added.push_back(std::move(def));
  out.tools_ctx.mcp_tools = std::move(user);
}
}  // namespace

std::string mcp_offered_name(std::string_view server, std::string_view tool) {
  std::string cleaned;
  for (std::size_t i = 0; i < tool.size();) {
    char32_t c = utf8_next(tool, i);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    cleaned += kept ? static_cast<char>(c) : '_';
  }
  std::string offered = fmt::format("mcp__{}__{}", server, cleaned);
  if (offered.size() > kToolNameMaxBytes) offered.resize(kToolNameMaxBytes);
  return offered;
}

NativeTools native_tools_assemble(AppCore& core, const RunContext& ctx, const AppConfig& settings) {
  const bool signed_in = auth_user_get(core).has_value();
  NativeTools out{tool_defs_enabled(settings.tools.disabled), false, {}};
  std::vector<Json> added;  // the connector's and the user's servers' tools, after the shared list
  RequestRoom room;
  if (signed_in && settings.connector_enabled && core.connector && connector_tokens_present(*core.connector)) {
    auto listed = connector_tools_list(core);
    if (listed) {
      McpToolsBounded bounded = mcp_tools_bound(*listed);
      for (const McpToolSpec& tool : *listed) {
        Json def{{"name", "kestrova__" + tool.name},
                 {"description", "[Kestrova, uses credits] " + tool.description},
                 {"input_schema", tool.input_schema}};
        if (room.take(def))
          added.push_back(std::move(def));
        else
          ++bounded.over_request_bytes;
      }
      if (std::string limited = mcp_tools_bound_notice("Kestrova services", bounded); !limited.empty())
        agent_event_emit(core, ctx, AgentEvent{NoticeEvent{std::string(kToolsLimitedCode), std::move(limited)}});
      out.connector_tools = !added.empty();
    } else {
      const CommandError& error = listed.error();
      agent_event_emit(core, ctx, AgentEvent{NoticeEvent{error.code.value_or("CONNECTOR_ERROR"), error.message}});
    }
  }
  out.tools_ctx = run_context_clone(ctx);
  user_mcp_tools_add(core, ctx, settings, out, added, room);
  if (!added.empty()) {
    auto all = std::make_shared<std::vector<Json>>(*out.tools);
    for (Json& def : added) all->push_back(std::move(def));
    out.tools = std::move(all);
  }
  return out;
}
