// Desktop notifications through libnotify on the session bus. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

// The application name notifications are sent under. libnotify itself is loaded with the first
// notification, not with the program (platform/shared_library.h).
void desktop_notify_prepare(std::string_view app_name);

// Shows one notification; the reason when libnotify could not be loaded or the notification server could
// not show it.
[[nodiscard]] Result<void> desktop_notify_show(std::string_view title, std::string_view body);
