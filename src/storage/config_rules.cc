/*
 * Answers three yes-or-no questions about settings text by exact, case-sensitive comparison; only
 * the engine check looks further, into the provider presets.
 */
#include "storage/config_rules.h"

#include "storage/provider_presets.h"

bool engine_id_known(std::string_view id) {
  for (std::string_view known : {"claude-code", "codex", "kestrova", "anthropic", "openai"})
    if (id == known) return true;
  return provider_preset_find(id) != nullptr;
}

bool permission_mode_known(std::string_view mode) {
  return mode == "ask" || mode == "acceptEdits" || mode == "auto";
}

bool mcp_server_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  // Both names satisfy the character rule, so they have to be refused by name.
  return name != "agent" && name != "kestrova";
}
