// The dialog plugin: the native open dialog (files or folders, one or several) and save dialog. The
// answer comes when the person closes the dialog: the chosen path, a list of paths, or null.
#pragma once

#include <string_view>

#include "desktop/host/bridge.h"

void dialog_call(Host& host, std::string_view command, const Json& args, Respond respond);
