// The only external addresses the page may ask the desktop to open in the user's browser.
//
// Each pattern is a whole-URL glob. The host part is matched on its own first: a wildcard there stands for
// subdomain labels only (letters, digits, "-" and "."), so "https://*.example.com/*" cannot be satisfied by
// "https://evil.test/x.example.com/" or "https://evil.test?.example.com/". The rest of the URL (path,
// query, fragment) is then matched with `*` standing for any run of characters.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

std::span<const std::string_view> opener_url_scope();

// True when the URL text, exactly as given, matches one of the patterns.
bool opener_url_allowed(std::span<const std::string_view> scope, std::string_view url);

// Nullopt when the URL may be opened; else the refusal "Not allowed to open url {url}".
std::optional<std::string> opener_url_check(std::span<const std::string_view> scope, std::string_view url);
