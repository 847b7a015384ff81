// The base addresses of every outside service, with their real defaults.
//
// Tests and the headless harness point a name at a fake on 127.0.0.1 with endpoint_override; the shipped
// program reads no override (the maker's service address alone may come from KESTROVA_API_URL, which the
// setup step reads itself).
#pragma once

#include <string>
#include <string_view>

// Known names: "anthropic", "openai", "kestrova", "telegram", "discord" (REST),
// "discord-gateway" (the WebSocket gateway), "slack" (the Web API), "brave", "tavily",
// "duckduckgo" (the HTML result page's host), "duckduckgo-lite" (the lite page's host), "cloud-storage" (the
// origin that cloud bundle transfers must use), "signal-release" (the signal-cli project's repository in the
// release API; "/releases/latest" follows it). An unknown name answers an empty text.
std::string endpoint_url(std::string_view name);
void endpoint_override(std::string_view name, std::string_view url);
bool endpoint_overridden(std::string_view name);
