#include "tools/tool_list.h"

#include "cloud/account_seam.h"
#include "runs/agent_event.h"
#include "runs/run_registry.h"
#include "tools/tools.h"

std::vector<Json> tool_defs_enabled(const std::vector<std::string>& disabled) {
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

NativeTools native_tools_assemble(AppCore& core, const RunContext& ctx, const AppConfig& settings) {
  const bool signed_in = auth_user_get(core).has_value();
  NativeTools out{tool_defs_enabled(settings.tools.disabled), false, {}};
  if (signed_in && settings.connector_enabled && connector_tokens_present()) {
    auto listed = connector_tools_list(core);
    if (listed) {
      for (const McpToolSpec& tool : *listed) {
        out.tools.push_back(Json{{"name", "kestrova__" + tool.name},
                                 {"description", "[Kestrova, uses credits] " + tool.description},
                                 {"input_schema", tool.input_schema}});
      }
      out.connector_tools = !listed->empty();
    } else {
      const CommandError& error = listed.error();
      agent_event_emit(core, ctx, AgentEvent{NoticeEvent{error.code.value_or("CONNECTOR_ERROR"), error.message}});
    }
  }
  out.tools_ctx = run_context_clone(ctx);
  // The user's MCP servers join here once the MCP client exists; until then none is connected and the
  // tools' context keeps the mcp_tools it had.
  return out;
}
