// The opener plugin: opens an address of the opener URL scope in the user's browser. Any other address,
// and any request to open it with a program of the page's choosing, is refused and nothing is opened.
#pragma once

#include <string_view>

#include "desktop/host/bridge.h"

void opener_call(Host& host, std::string_view command, const Json& args, Respond respond);
