#include "desktop/host/desktop_notify.h"

#include <libnotify/notify.h>

Result<void> desktop_notify_show(std::string_view title, std::string_view body) {
  NotifyNotification* note = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  std::string why = error ? error->message : "the notification could not be shown";
  g_clear_error(&error);
  return fail_internal(why);
}
