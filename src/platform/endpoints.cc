/*
 * Answers a service's base address by name, looking first among the overrides set at run time and
 * then in a fixed list of defaults. The overrides live in one table for the whole process, and its
 * mutex is held for each access to them.
 */
#include "platform/endpoints.h"

#include <map>
#include <mutex>

namespace {
struct Table {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> overrides;  // guarded by mu
};
Table& table() {
  static Table t;
  return t;
}

constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"anthropic", "https://api.anthropic.com"},
    {"openai", "https://api.openai.com/v1"},
    {"kestrova", "https://api.kestrova.com"},
    {"telegram", "https://api.telegram.org"},
    {"discord", "https://discord.com/api/v10"},
    {"discord-gateway", "wss://gateway.discord.gg"},
    {"slack", "https://slack.com/api"},
    {"brave", "https://api.search.brave.com"},
    {"tavily", "https://api.tavily.com"},
    {"duckduckgo", "https://html.duckduckgo.com"},
    {"duckduckgo-lite", "https://lite.duckduckgo.com"},
    {"cloud-storage", "https://storage.googleapis.com"},
    {"signal-release", "https://api.github.com/repos/AsamK/signal-cli"},
};
}  // namespace

std::string endpoint_url(std::string_view name) {
  {
    // The address is copied out while the lock is held, so a later override cannot change it under
    // the caller. The defaults are constant and need no lock.
    std::lock_guard hold(table().mu);
    if (auto it = table().overrides.find(name); it != table().overrides.end()) return it->second;
  }
  for (auto [key, url] : kDefaults)
    if (key == name) return std::string(url);
  return {};
}

void endpoint_override(std::string_view name, std::string_view url) {
  std::lock_guard hold(table().mu);
  // A second override of a name replaces the first. An empty address still counts as an override
  // and hides the default.
  table().overrides[std::string(name)] = std::string(url);
}

bool endpoint_overridden(std::string_view name) {
  std::lock_guard hold(table().mu);
  return table().overrides.contains(name);
}
