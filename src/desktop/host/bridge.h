// The bridge between the page and the back end. The page's `invoke` posts {id, cmd, args} to the script
// message handler "corvane"; the host answers each call once through the message's reply, as {ok, value}.
// Plugin commands ("plugin:NAME|COMMAND") are checked against the window's permissions and handled by
// the host; every other name goes to the application's command dispatcher. Back-end events reach the page
// callbacks that subscribed to them.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/host/host.h"

// Answers one call: its value, or its failure (a CommandError object or a refusal text).
using Respond = std::function<void(Outcome)>;

// Registers the message handler and injects the page bridge into every page of the view.
void bridge_attach(Host& host, WebKitUserContentManager* content);

// Routes one call from the page. Main thread only.
void bridge_call(Host& host, std::string cmd, Json args, Respond respond);

// Delivers one back-end event to the page's subscriptions. Main thread only.
void bridge_emit(Host& host, std::string_view event, const OrderedJson& payload);

// The back end's event sink: safe from any thread, delivered on the main thread.
AppHost bridge_app_host(Host& host);
