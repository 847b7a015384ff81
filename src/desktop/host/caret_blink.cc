#include "desktop/host/caret_blink.h"

#include <algorithm>
#include <utility>

namespace {
constexpr const char* kBlink = "gtk-cursor-blink";
constexpr const char* kBlinkTime = "gtk-cursor-blink-time";
constexpr const char* kBlinkTimeout = "gtk-cursor-blink-timeout";
// The longest blink GTK takes, in milliseconds: a caret shown for days before it would go out once.
constexpr gint kStillBlinkTimeMs = G_MAXINT;

// The field is read-only through one whole frame, in which its caret stops, and editable again in the
// next, in which it starts: drawn, still. A key pressed meanwhile makes it editable before the key is
// handled. A field the page itself keeps read-only or disabled has no caret to start.
constexpr const char* kSettleScript = R"js((() => {
  const field = document.activeElement;
  if (!(field instanceof HTMLTextAreaElement || field instanceof HTMLInputElement)) return;
  if (field.readOnly || field.disabled) return;
  const editable = () => {
    field.removeEventListener('keydown', editable, true);
    field.readOnly = false;
  };
  field.readOnly = true;
  field.addEventListener('keydown', editable, true);
  requestAnimationFrame(() => requestAnimationFrame(editable));
})();)js";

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

CaretBlinkTimeout::CaretBlinkTimeout(GtkSettings* settings, std::function<void()> on_hold)
    : settings_(GTK_SETTINGS(g_object_ref(settings))),
      on_hold_(std::move(on_hold)),
      last_input_us_(g_get_monotonic_time()) {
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

// Waits for the rest of the time-out since the last press; nothing to wait for when the caret does not
// blink or blinks for ever. A press only moves the time of the last press: the timer, once it fires,
// waits again for what is left.
void CaretBlinkTimeout::arm() {
  if (timer_ || holding_ || !blinks()) return;
  gint timeout_s = 0;
  g_object_get(settings_, kBlinkTimeout, &timeout_s, nullptr);
  if (timeout_s >= kForeverS) return;
  const gint64 due_us = last_input_us_ + gint64{timeout_s} * G_USEC_PER_SEC;
  const gint64 left_ms = std::max<gint64>(0, (due_us - g_get_monotonic_time() + 999) / 1000);
  timer_ = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(left_ms), on_timer, this, nullptr);
}

void CaretBlinkTimeout::disarm() {
  if (timer_) g_source_remove(std::exchange(timer_, 0));
}

gboolean CaretBlinkTimeout::on_timer(gpointer data) {
  auto& self = *static_cast<CaretBlinkTimeout*>(data);
  self.timer_ = 0;
  gint timeout_s = 0;
  g_object_get(self.settings_, kBlinkTimeout, &timeout_s, nullptr);
  if (g_get_monotonic_time() - self.last_input_us_ >= gint64{timeout_s} * G_USEC_PER_SEC)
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
  if (on_hold_) on_hold_();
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

void caret_blink_settle(WebKitWebView* view) {
  if (view) webkit_web_view_evaluate_javascript(view, kSettleScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}
