// The `--automation` mode: lets a WebDriver (WebKitWebDriver) drive the real window. The web context
// accepts automation sessions, each session is told the application's name (the capabilities'
// browserName) and version, and a session's request for a web view is answered with the main view.
// Without the flag none of this is switched on.
#pragma once

#include "desktop/host/host.h"

void automation_enable(Host& host, WebKitWebContext* context);
