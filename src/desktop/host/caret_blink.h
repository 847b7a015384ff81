// The text caret of the window's web view stops blinking after a while without input, as the caret of a
// GTK entry does, and blinks again at the next key or button press.
//
// The web view blinks the caret of a focused text field for as long as the field keeps the focus, on the
// display's gtk-cursor-blink and gtk-cursor-blink-time settings alone: each blink repaints the page and
// wakes the web process and the window, so a window left open on a focused message box never rests. The
// web view follows these settings of the window's process as they change, so after
// gtk-cursor-blink-timeout seconds without a key or button press in any of the program's windows this
// holds the process's blink (see hold() for how), and gives the desktop's own settings back at the next
// press. The caret stays drawn and the focus stays where it is. A desktop that does not blink the caret
// is left as it is.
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
  static gboolean on_settled(gpointer self);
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
  guint settle_timer_ = 0;  // the hold's next step is due
  bool holding_ = false;
  bool woken_ = false;       // the hold's second step is done: the caret blinks once more, shown
  bool blink_set_ = false;   // gtk-cursor-blink is set here (the hold's first step)
  bool own_change_ = false;  // the setting is being changed here, not by the desktop
  gulong blink_handler_ = 0;
  gulong key_hook_ = 0;
  gulong button_hook_ = 0;
  gulong touch_hook_ = 0;
};

