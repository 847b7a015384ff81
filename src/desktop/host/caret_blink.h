// The text caret of the window's web view stops blinking after a while without input, as the caret of a
// GTK entry does, and blinks again at the next key or button press.
//
// The web view blinks the caret of a focused text field for as long as the field keeps the focus, on the
// display's gtk-cursor-blink and gtk-cursor-blink-time settings alone: each blink repaints the page and
// wakes the web process and the window, so a window left open on a focused message box never rests. The
// web view follows these settings of the window's process as they change, so after
// gtk-cursor-blink-timeout seconds without a key or button press in any of the program's windows this
// sets the process's blink time to the longest there is (a caret that does not blink at all makes the
// web view ask for a frame at every frame), and gives the desktop's own time back at the next press. The
// caret stays drawn and the focus stays where it is. A desktop that does not blink the caret is left as
// it is.
//
// A caret that is blinking when the time changes keeps the state it has at its next change: the hold
// falls in the shown half of a blink of a caret that started at the last press (see due_us).
#pragma once

#include <gtk/gtk.h>

class CaretBlinkTimeout {
 public:
  // Follows the presses of every widget of the process against `settings` (the display's). One at a
  // time per process.
  explicit CaretBlinkTimeout(GtkSettings* settings);
  // Gives the desktop's blink time back if it holds the blink.
  ~CaretBlinkTimeout();
  CaretBlinkTimeout(const CaretBlinkTimeout&) = delete;
  CaretBlinkTimeout& operator=(const CaretBlinkTimeout&) = delete;

  // A key or button press: the caret blinks again, and the time-out counts from now.
  void input();
  // Whether the blink is held now (the time-out has passed since the last press).
  bool holding() const { return holding_; }

 private:
  static gboolean on_timer(gpointer self);
  static void on_blink_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_press(GSignalInvocationHint*, guint, const GValue*, gpointer self);

  void arm();
  void disarm();
  void hold();
  void release();
  bool blinks() const;
  gint64 due_us() const;

  GtkSettings* settings_;
  gint64 last_input_us_;
  guint timer_ = 0;
  bool holding_ = false;
  gulong blink_handler_ = 0;
  gulong key_hook_ = 0;
  gulong button_hook_ = 0;
  gulong touch_hook_ = 0;
};

