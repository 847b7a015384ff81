/*
 * Assembles the fixed description of the application that the desktop host reads at start. The
 * generate function copies the header's constants into a context, turns the version text into
 * numbers, adds the single window and takes over the caller's asset record. The window lookup then
 * searches that context by label.
 */
#include "assets/app_identity.h"

#include <charconv>

namespace {
constexpr std::string_view kDescription =
    "Corvane: a personal agent for your computer (coding, memory, skills, schedules, Telegram, Discord, "
    "Slack, Signal and email bots)";

WindowConfig main_window() {
  WindowConfig w;
  w.label = kMainWindowLabel;
  w.url = "index.html";
  w.title = kProductName;
  w.width = 1320;
  w.height = 860;
  w.min_width = 940;
  w.min_height = 620;
  w.center = true;
  return w;
}

// Digits only: from_chars takes no sign for an unsigned type, and it must consume the whole text,
// so "3-rc" fails. "0" passes, "01" does not, and a value too large for unsigned fails through ec.
std::optional<unsigned> number_parse(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<SemVer> semver_parse(std::string_view text) {
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto major = number_parse(text.substr(0, dot1));
  auto minor = number_parse(text.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = number_parse(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemVer{*major, *minor, *patch};
}

AppContext app_context_generate(EmbeddedUiAssets assets) {
  AppContext context;
  context.product_name = kProductName;
  context.identifier = kAppIdentifier;
  // The parse result is dereferenced unchecked, so kAppVersion must stay three plain numbers.
  context.package = PackageInfo{kProductName, *semver_parse(kAppVersion), "Kestrova AI", kDescription,
                                "kestrova-agent-desktop"};
  context.windows.push_back(main_window());
#ifdef CORVANE_DEV_URL
  context.dev_url = CORVANE_DEV_URL;
#endif
  context.assets = std::move(assets);
  context.permissions = permission_table();
  return context;
}

const WindowConfig* app_context_window(const AppContext& context, std::string_view label) {
  for (const WindowConfig& window : context.windows)
    if (window.label == label) return &window;
  return nullptr;
}
