// Desktop notifications through libnotify on the session bus. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

// Shows one notification; the reason when the notification server could not show it.
[[nodiscard]] Result<void> desktop_notify_show(std::string_view title, std::string_view body);
