// The host's plugin commands that the window's permissions grant: events (listen, unlisten, emit), the
// application's identity, reading the window and dragging it, the window state, file dialogs, the opener
// and desktop notifications. Called only after the permission check has passed.
#pragma once

#include <string_view>

#include "desktop/host/bridge.h"

// Answers an allowed plugin command: "plugin {} not found" for a plugin the host does not have and
// "Command {} not found" for a command its plugin does not know.
void plugin_call(Host& host, std::string_view key, const Json& args, Respond respond);
