// The saved state of the application's windows, kept in ".window-state.json" in the application data
// folder: size, position, maximized, visible, decorations and full screen of each window by label. A
// missing or unreadable file means nothing is saved; a failed write is reported and otherwise harmless.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// Which kinds of state are saved and restored.
enum WindowStateFlag : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowState {
  int width = 0;   // inner size, logical pixels, of the window when neither maximized nor full screen
  int height = 0;
  int x = 0;       // outer position of the window then
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

std::map<std::string, WindowState> window_state_read(const std::filesystem::path& file);
// Writes the whole file through a temporary beside it, so a crash never leaves half a file.
[[nodiscard]] Result<void> window_state_write(const std::filesystem::path& file,
                                              const std::map<std::string, WindowState>& states);

struct WindowSize {
  int width = 0;
  int height = 0;
};

// The size of a window that fits in `area` (a screen's work area) with room for the desktop's frame
// around it: `wanted`, made smaller where it is larger than the area, never below `minimum`.
WindowSize window_state_fit(WindowSize wanted, WindowSize minimum, const ScreenRect& area);

// The saved position, when a window placed there would show at least a corner of its top edge on one of
// the monitors; nullopt (centre it instead) when it would be off every screen.
std::optional<ScreenRect> window_state_placement(const WindowState& state, std::span<const ScreenRect> monitors);
