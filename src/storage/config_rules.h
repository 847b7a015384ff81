// Small settings rules used on their own as well as inside settings normalisation: the known engine
// ids, the permission modes, and the name rule of user MCP servers (which also decides which names may
// carry a secret).
#pragma once

#include <string_view>

// "claude-code", "codex", "kestrova", "anthropic", "openai", or the id of a provider preset.
bool engine_id_known(std::string_view id);
// "ask", "acceptEdits" or "auto": the permission modes an agent, a session or the settings may hold.
bool permission_mode_known(std::string_view mode);
// 1 to 32 bytes of a-z, 0-9 and "-", not starting with "-", and neither "agent" nor "kestrova".
bool mcp_server_name_valid(std::string_view name);
