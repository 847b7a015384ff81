#include "assets/opener_scope.h"

#include <fmt/format.h>

#include "assets/permissions.h"

namespace {
constexpr std::string_view kScope[] = {
    "https://*.kestrova.com/*",                    // the maker's site, any subdomain (skills gallery)
    "https://kestrova.com/*",                      // sign-up, password reset, plans
    "https://t.me/BotFather",                      // creating a Telegram bot
    "https://discord.com/developers/*",            // creating a Discord application
    "https://docs.claude.com/*",                   // Claude Code installation help
    "https://chatgpt.com/*",                       // pages the Codex program reports while it signs in
    "https://console.anthropic.com/*",             // pages the Claude Code program reports
    "https://www.google.com/chrome/*",             // a browser for the browser tool
    "https://openrouter.ai/*",                     // OpenRouter keys
    "https://aistudio.google.com/*",               // Gemini keys
    "https://console.groq.com/*",                  // Groq keys
    "https://console.mistral.ai/*",                // Mistral keys
    "https://console.x.ai",                        // xAI keys, the bare origin
    "https://console.x.ai/*",                      // xAI keys, any page
    "https://platform.deepseek.com/*",             // DeepSeek keys
    "https://z.ai/*",                              // Z.ai keys
    "https://ollama.com/*",                        // the Ollama local-model program
    "https://lmstudio.ai/*",                       // LM Studio
    "https://github.com/openai/codex*",            // Codex installation help
    "https://api.slack.com/*",                     // creating a Slack app
    "https://myaccount.google.com/apppasswords*",  // a Gmail app password
    "https://account.apple.com/*",                 // an iCloud app-specific password
    "https://login.yahoo.com/*",                   // a Yahoo app password
    "https://app.fastmail.com/*",                  // a Fastmail app password
};
static_assert(std::size(kScope) == 24);

// Splits "scheme://authority rest" where the authority ends at the first "/", "?" or "#".
struct UrlParts {
  std::string_view scheme;  // with "://"
  std::string_view host;
  std::string_view rest;
};

std::optional<UrlParts> url_split(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, sep + 3);
  std::string_view after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  parts.host = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return parts;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A host pattern is either exact or "*." followed by a domain: the wildcard covers one or more labels.
bool host_match(std::string_view pattern, std::string_view host) {
  if (!pattern.starts_with("*.")) return pattern == host;
  const std::string_view domain = pattern.substr(1);  // ".example.com"
  if (host.size() <= domain.size() || !host.ends_with(domain)) return false;
  const std::string_view labels = host.substr(0, host.size() - domain.size());
  if (labels.starts_with('.') || labels.ends_with('.') || labels.find("..") != std::string_view::npos) return false;
  for (char c : labels)
    if (!label_char(c)) return false;
  return true;
}

bool pattern_match(std::string_view pattern, std::string_view url) {
  auto p = url_split(pattern);
  auto u = url_split(url);
  if (!p || !u) return false;
  return p->scheme == u->scheme && host_match(p->host, u->host) && glob_match(p->rest, u->rest);
}
}  // namespace

std::span<const std::string_view> opener_url_scope() { return kScope; }

bool opener_url_allowed(std::span<const std::string_view> scope, std::string_view url) {
  for (std::string_view pattern : scope)
    if (pattern_match(pattern, url)) return true;
  return false;
}

std::optional<std::string> opener_url_check(std::span<const std::string_view> scope, std::string_view url) {
  if (opener_url_allowed(scope, url)) return std::nullopt;
  return fmt::format("Not allowed to open url {}", url);
}
