// The application's fixed identity and the one window it opens: everything the desktop host needs before it
// can show anything. Built once at start by `app_context_generate`; nothing in it is read from a file or
// the environment, and nothing changes it afterwards.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"
#include "assets/permissions.h"

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kAppVersion = "0.1.2";
// Names the application data folder under the XDG data home and the single-instance name on the bus.
inline constexpr std::string_view kAppIdentifier = "io.kestrova.agent";
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// The framework's copy of the package manifest, read through the app plugin's commands.
struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The window record: what is set, plus the defaults the host must honour.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // application-relative page
  std::string_view title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
};

// Everything the host reads at start. It owns the asset record; the tables it points to are static.
struct AppContext {
  std::string_view product_name;
  std::string_view identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // Loaded in place of the embedded files when the build names a development server.
  std::optional<std::string_view> dev_url;
  EmbeddedUiAssets assets;
  std::span<const PermissionEntry> permissions;
};

// "major.minor.patch" of plain decimal numbers; nullopt for anything else.
std::optional<SemVer> semver_parse(std::string_view text);

// Builds the context around the interface files. Cannot fail: every text it parses is fixed.
AppContext app_context_generate(EmbeddedUiAssets assets);

// The window labelled `label`, or null.
const WindowConfig* app_context_window(const AppContext& context, std::string_view label);
