#include "desktop/host/caret_blink.h"

#include <algorithm>
#include <utility>

namespace {
constexpr const char* kBlink = "gtk-cursor-blink";
constexpr const char* kBlinkTime = "gtk-cursor-blink-time";
constexpr const char* kBlinkTimeout = "gtk-cursor-blink-timeout";
// A blink time (ms) of days: a caret shown for days before it would go out once. GTK's own entries wait
// two thirds of the time, reckoned in a gint: a quarter of the largest leaves room.
constexpr gint kStillBlinkTimeMs = G_MAXINT / 4;

// Past half a blink after the blink is turned off, how long the caret may still take to blink once.
constexpr gint kSettleSpareMs = 1000;

// GTK's entries take a time-out this long or longer as "blink for ever".
constexpr gint kForeverS = G_MAXINT / 1000;

gulong hook(const char* signal, GSignalEmissionHook fn, gpointer self) {
  const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
  return id ? g_signal_add_emission_hook(id, 0, fn, self, nullptr) : 0;
}

void unhook(const char* signal, gulong hook_id) {
  if (const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET); id && hook_id)
    g_signal_remove_emission_hook(id, hook_id);
}
}  // namespace

CaretBlinkTimeout::CaretBlinkTimeout(GtkSettings* settings)
    : settings_(GTK_SETTINGS(g_object_ref(settings))), last_input_us_(g_get_monotonic_time()) {
  blink_handler_ = g_signal_connect(settings_, "notify::gtk-cursor-blink", G_CALLBACK(on_blink_changed), this);
  // The hooks see every press of every widget of the process, synthesised ones included, before any
  // handler of the widget's own.
  key_hook_ = hook("key-press-event", on_press, this);
  button_hook_ = hook("button-press-event", on_press, this);
  touch_hook_ = hook("touch-event", on_press, this);
  arm();
}

CaretBlinkTimeout::~CaretBlinkTimeout() {
  unhook("key-press-event", key_hook_);
  unhook("button-press-event", button_hook_);
  unhook("touch-event", touch_hook_);
  disarm();
  release();
  g_signal_handler_disconnect(settings_, blink_handler_);
  g_object_unref(settings_);
}

void CaretBlinkTimeout::input() {
  last_input_us_ = g_get_monotonic_time();
  if (holding_) {
    release();
    arm();
  } else if (!timer_) {
    arm();
  }
}

bool CaretBlinkTimeout::blinks() const {
  gboolean blink = FALSE;
  g_object_get(settings_, kBlink, &blink, nullptr);
  return blink;
}

// When the blink is held: the time-out after the last press. -1: never (the caret blinks for ever).
gint64 CaretBlinkTimeout::due_us() const {
  gint timeout_s = 0;
  g_object_get(settings_, kBlinkTimeout, &timeout_s, nullptr);
  if (timeout_s >= kForeverS) return -1;
  return last_input_us_ + gint64{timeout_s} * G_USEC_PER_SEC;
}

// Waits for the hold; nothing to wait for when the caret does not blink or blinks for ever. A press only
// moves the time of the last press: the timer, once it fires, waits again for what is left.
void CaretBlinkTimeout::arm() {
  if (timer_ || holding_ || !blinks()) return;
  const gint64 due = due_us();
  if (due < 0) return;
  const gint64 left_ms = std::max<gint64>(0, (due - g_get_monotonic_time() + 999) / 1000);
  timer_ = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(left_ms), on_timer, this, nullptr);
}

void CaretBlinkTimeout::disarm() {
  if (timer_) g_source_remove(std::exchange(timer_, 0));
}

gboolean CaretBlinkTimeout::on_timer(gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
  self.timer_ = 0;
  const gint64 due = self.due_us();
  if (due >= 0 && g_get_monotonic_time() >= due)
    self.hold();
  else
    self.arm();
  return G_SOURCE_REMOVE;
}

// The web view's caret stops in whatever half of its blink it is when its next blink finds the blink
// time longer than the time since its last one, and it cannot be started again, drawn, without moving it
// or the focus; a caret that must not blink at all is drawn, but asks for a new frame at every frame for
// as long as it must not blink, and is left in its hidden half. So the blink is held in three steps:
// off (with the longest blink time), until the caret has blinked once more; on again with the desktop's
// time, whose first blink shows the caret; a quarter of a blink later, before its next one, the longest
// blink time, which stops it there, drawn. Set at the application's level, the settings outrank the
// desktop's until they are reset: a change of the desktop's setting meanwhile is taken up at the release.
void CaretBlinkTimeout::hold() {
  if (holding_ || !blinks()) return;
  gint period_ms = 0;
  g_object_get(settings_, kBlinkTime, &period_ms, nullptr);
  holding_ = true;
  own_change_ = true;
  g_object_set(settings_, kBlinkTime, kStillBlinkTimeMs, kBlink, FALSE, nullptr);
  blink_set_ = true;
  own_change_ = false;
  // Half a blink, and time to spare for a busy machine.
  settle_timer_ = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(std::max(period_ms, 0) / 2 + kSettleSpareMs),
                                     on_settled, this, nullptr);
}

gboolean CaretBlinkTimeout::on_settled(gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
  self.settle_timer_ = 0;
  self.own_change_ = true;
  gint period_ms = 0;
  if (!self.woken_) {
    // The caret blinks again from its hidden half: shown at its first blink.
    gtk_settings_reset_property(self.settings_, kBlink);
    self.blink_set_ = false;
    gtk_settings_reset_property(self.settings_, kBlinkTime);
    g_object_get(self.settings_, kBlinkTime, &period_ms, nullptr);
    self.woken_ = true;
    self.settle_timer_ = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(std::max(period_ms, 0) / 4),
                                            on_settled, &self, nullptr);
  } else {
    g_object_set(self.settings_, kBlinkTime, kStillBlinkTimeMs, nullptr);
  }
  self.own_change_ = false;
  if (!self.blinks()) self.release();  // the desktop stopped blinking meanwhile
  return G_SOURCE_REMOVE;
}

void CaretBlinkTimeout::release() {
  if (!holding_) return;
  holding_ = false;
  woken_ = false;
  own_change_ = true;
  if (settle_timer_) g_source_remove(std::exchange(settle_timer_, 0));
  if (std::exchange(blink_set_, false)) gtk_settings_reset_property(settings_, kBlink);
  gtk_settings_reset_property(settings_, kBlinkTime);
  own_change_ = false;
}

// The desktop's setting changed: the caret blinks again, and the time-out applies again; or it blinks no
// more, and nothing is held.
void CaretBlinkTimeout::on_blink_changed(GObject*, GParamSpec*, gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
  if (self.own_change_) return;
  self.disarm();
  if (self.blinks()) {
    self.arm();
  } else {
    self.release();
  }
}

gboolean CaretBlinkTimeout::on_press(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
  // A touch counts when it begins; the moves and ends of the same touch add nothing.
  if (G_VALUE_HOLDS_BOXED(&params[1])) {
    const auto* event = static_cast<const GdkEvent*>(g_value_get_boxed(&params[1]));
    if (event && event->type != GDK_KEY_PRESS && event->type != GDK_BUTTON_PRESS &&
        event->type != GDK_TOUCH_BEGIN)
      return TRUE;
  }
  self.input();
  return TRUE;  // stay hooked
}

