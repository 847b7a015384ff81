#include "desktop/host/caret_blink.h"

#include <algorithm>
#include <utility>

namespace {
constexpr const char* kBlink = "gtk-cursor-blink";
constexpr const char* kBlinkTime = "gtk-cursor-blink-time";
constexpr const char* kBlinkTimeout = "gtk-cursor-blink-timeout";
// The longest blink GTK takes, in milliseconds: a caret shown for days before it would go out once.
constexpr gint kStillBlinkTimeMs = G_MAXINT;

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

// When the blink is held: once the time-out has passed since the last press, in the shown half of a
// blink. The caret that stops keeps the state it has then, and the web view gives no way to start it
// again, drawn, without moving it or the focus; but a press that types, moves the caret or focuses a field
// starts the caret shown, and it then blinks in whole periods of gtk-cursor-blink-time from the press.
// Three eighths into a period it has been shown for a while and will be for a while: a little late each
// blink, as the page draws it with its next frame, it is still shown there after the dozen blinks of
// GTK's default time-out. -1: never (the caret blinks for ever).
gint64 CaretBlinkTimeout::due_us() const {
  gint timeout_s = 0;
  gint period_ms = 0;
  g_object_get(settings_, kBlinkTimeout, &timeout_s, kBlinkTime, &period_ms, nullptr);
  if (timeout_s >= kForeverS) return -1;
  const gint64 period_us = std::max<gint64>(period_ms, 1) * 1000;
  const gint64 periods = (gint64{timeout_s} * G_USEC_PER_SEC + period_us - 1) / period_us;
  return last_input_us_ + periods * period_us + period_us * 3 / 8;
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

// The blink is held by its time, not turned off: the web view's caret that does not blink at all asks for
// a new frame at every frame, one that blinks once in days asks for none. Set at the application's level,
// the time outranks the desktop's until it is reset: a change of the desktop's time meanwhile is taken up
// at the release.
void CaretBlinkTimeout::hold() {
  if (holding_ || !blinks()) return;
  holding_ = true;
  g_object_set(settings_, kBlinkTime, kStillBlinkTimeMs, nullptr);
}

void CaretBlinkTimeout::release() {
  if (!holding_) return;
  holding_ = false;
  gtk_settings_reset_property(settings_, kBlinkTime);
}

// The desktop's setting changed: the caret blinks again, and the time-out applies again; or it blinks no
// more, and nothing is held.
void CaretBlinkTimeout::on_blink_changed(GObject*, GParamSpec*, gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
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

