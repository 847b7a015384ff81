// The four methods of the local MCP server and where each tool call goes.
#include "mcp/local_mcp_methods.h"

#include <fmt/format.h>

#include "platform/random.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "tools/agent_tools.h"
#include "tools/tool_list.h"
#include "tools/tools.h"

namespace {
constexpr const char* kDefaultProtocolVersion = "2025-06-18";
constexpr const char* kServerName = "kestrova-agent";
constexpr const char* kServerVersion = "0.1.2";
constexpr const char* kInstructions =
    "Corvane tools on this computer: memory, skills, session search, schedules, Telegram/Discord messages, web "
    "search, a real browser (Chrome/Edge), image generation, text to speech, files and shell with background "
    "processes.";

// The request's id is echoed as it came, whatever its JSON type, so that the client can match the
// answer.
Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

// Asks `contains` first because `at` throws on a missing path. The pointer leads into `message`
// and is valid only as long as that value lives and is unchanged.
const Json* json_at(const Json& message, const char* pointer) {
  const Json::json_pointer ptr(pointer);
  return message.contains(ptr) ? &message.at(ptr) : nullptr;
}

// A missing value and one that is not a string both give the empty text, so a call without a name
// ends as "Unknown tool " with nothing after it.
std::string text_at(const Json& message, const char* pointer) {
  const Json* value = json_at(message, pointer);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A tool that fails is still a JSON-RPC result, marked by `isError`; `rpc_error` is kept for calls
// that never reached a tool.
Json tool_result(const ToolOutput& output) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", output.content}}})},
              {"isError", output.is_error}};
}

Json tools_call(AppCore& core, const std::optional<RunContext>& run, const Json& id, const Json& message) {
  std::string name = text_at(message, "/params/name");
  const Json* given = json_at(message, "/params/arguments");
  // Left-out arguments become an empty object; given ones are passed on as they are, of whatever
  // type.
  Json arguments = given ? *given : Json::object();
  const bool agent_tool = agent_tool_name(name);
  // The name is checked before the run is looked at, so an unknown tool gets the same error with
  // either kind of token.
  if (!agent_tool && !tool_category(name)) return rpc_error(id, -32602, fmt::format("Unknown tool {}", name));
  // Inside a run the executor asks the approvals of the run's permission mode (schedules need them); over
  // the application token there is no run to ask in, so only the agent tools run there.
  if (run) return rpc_result(id, tool_result(tool_execute(core, *run, ToolCall{uuid_v4(), name, arguments})));
  if (agent_tool) {
    ToolOutput out = agent_tool_execute(core, name, arguments);
    // Stored secrets are taken out of the text before it goes into the answer.
    out.content = secret_values_redact(std::move(out.content));
    return rpc_result(id, tool_result(out));
  }
  // Only a known tool that is not an agent tool gets here, such as read_file called with the
  // application token.
  return rpc_error(id, -32602, fmt::format("{} is only available inside a Corvane run", name));
}
}  // namespace

Json mcp_local_tools_list(const std::optional<AppConfig>& settings) {
  // Both branches give a shared pointer to a constant list, so the loop below keeps the
  // definitions alive without copying the enabled ones.
  const std::shared_ptr<const std::vector<Json>> defs =
      settings ? tool_defs_enabled(settings->tools.disabled) : std::make_shared<const std::vector<Json>>(agent_tool_defs());
  Json tools = Json::array();
  for (const Json& def : *defs) {
    // A definition that lacks a key is listed with null instead of throwing. The schema is stored
    // as `input_schema` but goes out as `inputSchema`, the spelling MCP uses.
    auto member = [&](const char* key) { return def.contains(key) ? def.at(key) : Json(nullptr); };
    tools.push_back(Json{{"name", member("name")}, {"description", member("description")},
                         {"inputSchema", member("input_schema")}});
  }
  return Json{{"tools", std::move(tools)}};
}

std::optional<Json> mcp_local_dispatch(AppCore& core, const std::optional<RunContext>& run, const Json& message) {
  // Only the presence of "id" counts: a message with a null id is a request and is answered, one
  // without the key is dropped before its method is read.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const Json& id = message.at("id");
  const std::string method = text_at(message, "/method");
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "initialize") {
    const Json* given = json_at(message, "/params/protocolVersion");
    // A version the client names is returned unchanged, without a check against a list; the
    // default serves only when none is given as a string.
    return rpc_result(id, Json{{"protocolVersion", given && given->is_string() ? *given : Json(kDefaultProtocolVersion)},
                               {"capabilities", Json{{"tools", Json::object()}}},
                               {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}},
                               {"instructions", kInstructions}});
  }
  if (method == "tools/list") {
    if (!run) return rpc_result(id, mcp_local_tools_list(std::nullopt));
    auto loaded = config_load(*core.db);
    // Settings are loaded for each listing, so a saved change shows in the next one. If loading
    // fails, the defaults are used and the client still gets a list.
    return rpc_result(id, mcp_local_tools_list(loaded ? std::move(*loaded) : app_config_default()));
  }
  if (method == "tools/call") return tools_call(core, run, id, message);
  // Method names are compared exactly, so "PING" ends here.
  return rpc_error(id, -32601, fmt::format("Method not found: {}", method));
}
