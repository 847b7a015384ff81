// The caret stops blinking after the desktop's time-out without a press, blinks again at the next press,
// and a desktop that does not blink it is left alone. What the web view makes of the settings is seen in
// the real window (tests/window/caret_road.py).
#include "desktop/host/caret_blink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/host_fixture.h"

namespace {
class CaretBlink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
    settings = gtk_settings_get_default();
    // The shortest time-out GTK knows, so that the tests wait little.
    g_object_set(settings, "gtk-cursor-blink-timeout", 1, nullptr);
    gtk_settings_reset_property(settings, "gtk-cursor-blink");  // the desktop's value: blinking
    entry = gtk_entry_new();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), entry);
    // The presses stop at the entry's first handler: only their delivery is under test here.
    for (const char* signal : {"key-press-event", "button-press-event"})
      g_signal_connect(entry, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
  }
  void TearDown() override {
    gtk_widget_destroy(window);
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    gtk_settings_reset_property(settings, "gtk-cursor-blink-timeout");
    gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
  }

  static constexpr gint kDesktopTime = 1200;  // GTK's own blink time, with no desktop settings
  static constexpr gint kDays = G_MAXINT / 4;   // the held blink time: a caret shown for days

  gint blink_time() const {
    gint time = 0;
    g_object_get(settings, "gtk-cursor-blink-time", &time, nullptr);
    return time;
  }

  // The hold's last step: the blink on, with the longest time.
  bool still(const CaretBlinkTimeout& timeout) const {
    return timeout.holding() && blinks() && blink_time() == kDays;
  }

  bool blinks() const {
    gboolean blink = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
    return blink;
  }

  // A press of a key or a button on the entry, through GTK's own delivery, as one from the display.
  void press(GdkEventType type) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_KEY_PRESS) {
      event->key.keyval = GDK_KEY_a;
    } else {
      event->button.button = GDK_BUTTON_PRIMARY;
    }
    gboolean handled = FALSE;
    g_signal_emit_by_name(entry, type == GDK_KEY_PRESS ? "key-press-event" : "button-press-event", event, &handled);
    gdk_event_free(event);
  }

  static bool wait(const std::function<bool()>& done, int seconds) {
    return run_main_loop_until(done, std::chrono::seconds(seconds));
  }

  GtkSettings* settings = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* window = nullptr;
};

TEST_F(CaretBlink, StopsAfterTheTimeOutAndBlinksAgainAtThePress) {
  CaretBlinkTimeout timeout(settings);
  EXPECT_EQ(blink_time(), kDesktopTime);
  // First the blink is off for a moment, with the longest blink time; then on again with that time: a
  // caret drawn for days on end.
  ASSERT_TRUE(wait([&] { return timeout.holding(); }, 5));
  EXPECT_FALSE(blinks());
  EXPECT_EQ(blink_time(), kDays);
  ASSERT_TRUE(wait([&] { return still(timeout); }, 5));
  // A key press or a button press each bring the desktop's blink back at once, in every step of the
  // hold, and the time-out starts again.
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_BUTTON_PRESS}) {
    press(type);
    EXPECT_FALSE(timeout.holding());
    EXPECT_TRUE(blinks());
    EXPECT_EQ(blink_time(), kDesktopTime);
    ASSERT_TRUE(wait([&] { return timeout.holding(); }, 5));
    press(type);
    EXPECT_FALSE(timeout.holding());
    EXPECT_TRUE(blinks());
    EXPECT_EQ(blink_time(), kDesktopTime);
    ASSERT_TRUE(wait([&] { return still(timeout); }, 8));
  }
  // Presses that keep coming, 200 ms apart, keep the caret blinking well past the time-out.
  press(GDK_KEY_PRESS);
  for (int i = 0; i < 8; ++i) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    run_main_loop_until([&] { return std::chrono::steady_clock::now() >= next; });
    EXPECT_FALSE(timeout.holding());
    press(GDK_KEY_PRESS);
  }
  EXPECT_EQ(blink_time(), kDesktopTime);
}

TEST_F(CaretBlink, GivesTheDesktopsValuesBackAndLeavesANoBlinkDesktopAlone) {
  {
    CaretBlinkTimeout timeout(settings);
    ASSERT_TRUE(wait([&] { return timeout.holding(); }, 5));
  }
  EXPECT_TRUE(blinks()) << "the settings held at the end are given back";
  EXPECT_EQ(blink_time(), kDesktopTime);

  // A caret that does not blink: nothing is held, no press turns it on.
  g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
  {
    CaretBlinkTimeout timeout(settings);
    press(GDK_KEY_PRESS);
    EXPECT_FALSE(wait([&] { return timeout.holding(); }, 2));
    press(GDK_BUTTON_PRESS);
    EXPECT_FALSE(blinks());
    EXPECT_EQ(blink_time(), kDesktopTime);
  }

  // The desktop's setting changes while the program runs: blinking again, the time-out applies again;
  // turned off while the blink is held, the held time is given back, and it stays off through presses.
  {
    CaretBlinkTimeout timeout(settings);
    gtk_settings_reset_property(settings, "gtk-cursor-blink");
    ASSERT_TRUE(blinks());
    ASSERT_TRUE(wait([&] { return still(timeout); }, 8));
    g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
    EXPECT_FALSE(timeout.holding());
    EXPECT_EQ(blink_time(), kDesktopTime);
    press(GDK_KEY_PRESS);
    EXPECT_FALSE(wait([&] { return timeout.holding(); }, 2));
    EXPECT_FALSE(blinks());
  }
  EXPECT_FALSE(blinks());
}
}  // namespace
