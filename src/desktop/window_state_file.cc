/*
 * Converts window states to and from a JSON object keyed by window label, and does the geometry
 * for putting a window back on a screen. Reading and writing walk the same two field tables, so a
 * field added to a table is handled in both directions. Placement and fitting are pure
 * calculations on the rectangles passed in; they touch no file.
 */
#include "desktop/window_state_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/file_write.h"
#include "platform/json.h"

namespace {
constexpr int kMinVisibleEdge = 32;  // pixels of the top edge that must lie on a screen
// Room left in a work area for the frame the desktop draws around a window (title bar, borders).
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

// The fields of one window's entry, in the order they are written.
constexpr std::pair<const char*, int WindowState::*> kIntegers[] = {
    {"width", &WindowState::width}, {"height", &WindowState::height}, {"x", &WindowState::x}, {"y", &WindowState::y}};
constexpr std::pair<const char*, bool WindowState::*> kFlags[] = {{"maximized", &WindowState::maximized},
                                                                  {"visible", &WindowState::visible},
                                                                  {"decorated", &WindowState::decorated},
                                                                  {"fullscreen", &WindowState::fullscreen}};

// A field of the wrong type keeps its default.
std::optional<WindowState> state_from_json(const Json& v) {
  // One bad entry is dropped by itself; window_state_read keeps the other windows.
  if (!v.is_object()) return std::nullopt;
  WindowState s;
  for (const auto& [key, field] : kIntegers)
    if (auto it = v.find(key); it != v.end() && it->is_number_integer()) s.*field = it->get<int>();
  for (const auto& [key, field] : kFlags)
    if (auto it = v.find(key); it != v.end() && it->is_boolean()) s.*field = it->get<bool>();
  // A missing or mistyped width or height is still 0 here, so it drops the entry; other fields
  // fall back to their defaults.
  if (s.width <= 0 || s.height <= 0) return std::nullopt;
  return s;
}

OrderedJson state_to_json(const WindowState& s) {
  OrderedJson v = OrderedJson::object();
  for (const auto& [key, field] : kIntegers) v[key] = s.*field;
  for (const auto& [key, field] : kFlags) v[key] = s.*field;
  return v;
}
}  // namespace

std::map<std::string, WindowState> window_state_read(const std::filesystem::path& file) {
  std::map<std::string, WindowState> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json_parse(text.str());
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, value] : parsed->items())
    if (auto state = state_from_json(value)) out.emplace(label, *state);
  return out;
}

Result<void> window_state_write(const std::filesystem::path& file, const std::map<std::string, WindowState>& states) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [label, state] : states) doc[label] = state_to_json(state);
  const std::string text = json_dump_pretty(doc);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // a failure shows in the write below
  return file_write_replace(file, text);
}

std::optional<ScreenRect> window_state_placement(const WindowState& state, std::span<const ScreenRect> monitors) {
  // A window narrower than 32 pixels must have its whole width on the screen.
  const int edge = std::min(kMinVisibleEdge, state.width);
  for (const ScreenRect& m : monitors) {
    const bool top_inside = state.y >= m.y && state.y < m.y + m.height;
    const bool left_corner = state.x >= m.x && state.x + edge <= m.x + m.width;
    // With x = -1200 and width 1320, the last 32 pixels run from 88 to 120, inside a screen
    // spanning 0 to 1920, so the window is kept although its left corner is off screen.
    const bool right_corner = state.x + state.width - edge >= m.x && state.x + state.width <= m.x + m.width;
    // The saved rectangle is returned as it is, neither moved nor shrunk to the monitor.
    if (top_inside && (left_corner || right_corner)) return ScreenRect{state.x, state.y, state.width, state.height};
  }
  return std::nullopt;
}

WindowSize window_state_fit(WindowSize wanted, WindowSize minimum, const ScreenRect& area) {
  // An empty area means no screen is known, so only the minimum applies.
  if (area.width <= 0 || area.height <= 0) return {std::max(wanted.width, minimum.width),
                                                   std::max(wanted.height, minimum.height)};
  // The minimum is applied last and wins over the area. Wanting 1320x860 with minimum 940x620, a
  // 1280x800 area gives 1264x752, but 800x600 leaves 784x552 and so gives 940x620.
  return {std::max(std::min(wanted.width, area.width - kFrameWidth), minimum.width),
          std::max(std::min(wanted.height, area.height - kFrameHeight), minimum.height)};
}
