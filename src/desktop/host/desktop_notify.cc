/*
 * Shows desktop notifications through libnotify, opened at run time, so a system without it gets
 * an error result and the program still starts. The name must be given to desktop_notify_prepare
 * before the first notification, because the library is initialised with it once.
 */
#include "desktop/host/desktop_notify.h"

#include <libnotify/notify.h>

#include "platform/shared_library.h"

namespace {
struct NotifyLibrary {
  decltype(&notify_init) init;
  decltype(&notify_notification_new) notification_new;
  decltype(&notify_notification_show) notification_show;
};

std::string& app_name() {
  static std::string name;
  return name;
}

// Loaded and set up once, with the first notification.
const Result<NotifyLibrary>& notify_library() {
  // The outcome is kept for the life of the process, a failure too: later notifications return the
  // same error without another attempt.
  static const Result<NotifyLibrary> loaded = []() -> Result<NotifyLibrary> {
    SharedLibrary library = TRY(SharedLibrary::open("libnotify.so.4"));
    NotifyLibrary lib{};
    if (!library.resolve(lib.init, "notify_init") ||
        !library.resolve(lib.notification_new, "notify_notification_new") ||
        !library.resolve(lib.notification_show, "notify_notification_show"))
      return fail_internal(library.error_text());
    if (!lib.init(app_name().c_str())) return fail_internal("the notification library could not be set up");
    return lib;
  }();
  return loaded;
}
}  // namespace

void desktop_notify_prepare(std::string_view name) { app_name() = std::string(name); }

Result<void> desktop_notify_show(std::string_view title, std::string_view body) {
  const Result<NotifyLibrary>& lib = notify_library();
  if (!lib) return std::unexpected(lib.error());
  NotifyNotification* note = lib->notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* error = nullptr;
  // On failure the library may fill in error, which is then owned here: its message is copied
  // before g_clear_error frees it.
  const bool shown = lib->notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  std::string why = error ? error->message : "the notification could not be shown";
  g_clear_error(&error);
  return fail_internal(why);
}
