#include "desktop/window_state_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

TEST(WindowStateFile, RoundTripAndUnreadableFiles) {
  TempDir dir;
  const auto file = dir.path() / "sub" / ".window-state.json";
  EXPECT_TRUE(window_state_read(file).empty());  // nothing saved yet

  std::map<std::string, WindowState> states;
  states["main"] = WindowState{1400, 900, -20, 35, true, false, true, false};
  ASSERT_TRUE(window_state_write(file, states));
  auto back = window_state_read(file);
  ASSERT_EQ(back.count("main"), 1u);
  const WindowState& s = back["main"];
  EXPECT_EQ(s.width, 1400);
  EXPECT_EQ(s.height, 900);
  EXPECT_EQ(s.x, -20);
  EXPECT_EQ(s.y, 35);
  EXPECT_TRUE(s.maximized);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  for (std::string_view text : {"not json", "[]", R"({"main": {"width": 0, "height": 10}})",
                                R"({"main": {"width": "wide", "height": 10}})"}) {
    std::ofstream(file) << text;
    EXPECT_TRUE(window_state_read(file).empty()) << text;
  }
}

TEST(WindowStateFile, PlacementKeepsWindowsOnAScreen) {
  const ScreenRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    int x, y;
    bool kept;
  } cases[] = {
      {100, 100, true},
      {1700, 50, true},     // spans both screens
      {-1200, 10, true},    // the right end of its top edge is on the first screen
      {-1500, 10, false},   // off to the left
      {100, -40, false},    // the title bar above every screen
      {100, 1070, true},
      {100, 1100, false},   // below the first screen, and the second is shorter
      {5000, 100, false},
  };
  for (const Case& c : cases) {
    WindowState s;
    s.width = 1320;
    s.height = 860;
    s.x = c.x;
    s.y = c.y;
    EXPECT_EQ(window_state_placement(s, monitors).has_value(), c.kept) << c.x << "," << c.y;
  }
  WindowState s{1320, 860, 10, 10};
  EXPECT_FALSE(window_state_placement(s, {}));  // no screens known: centre
}

TEST(WindowStateFile, FitLeavesRoomForTheFrameWithinTheWorkArea) {
  struct Case {
    WindowSize wanted;
    ScreenRect area;
    WindowSize fitted;
  } cases[] = {
      {{1320, 860}, {0, 0, 1920, 1080}, {1320, 860}},  // room enough: as configured
      {{1320, 860}, {0, 0, 1280, 800}, {1264, 752}},   // a small laptop's screen
      {{1320, 860}, {0, 27, 1280, 773}, {1264, 725}},  // a panel takes the top of it
      {{1320, 860}, {0, 0, 800, 600}, {940, 620}},     // never below the minimum size
      {{1000, 700}, {}, {1000, 700}},                  // no screen known
  };
  for (const Case& c : cases) {
    const WindowSize got = window_state_fit(c.wanted, {940, 620}, c.area);
    EXPECT_EQ(got.width, c.fitted.width) << c.area.width << "x" << c.area.height;
    EXPECT_EQ(got.height, c.fitted.height) << c.area.width << "x" << c.area.height;
  }
}
