// The scripts the host puts into the page, and the small snippets it runs there.
//
// The page bridge, injected before any page script runs, defines `window.__CORVANE__`:
//   invoke(cmd, args?) -> Promise   posts {id, cmd, args} to the "corvane" message handler; the host's
//                                   reply {ok, value} settles the call through __resolve(id, ok, value)
//   transformCallback(fn, once?)    registers a callback, answers its numeric id
//   unregisterCallback(id)
// It also turns a press on an element carrying the attribute `data-drag-region` into the window plugin's
// start_dragging (a double press: internal_toggle_maximize).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kBridgeHandlerName = "corvane";
inline constexpr std::string_view kDragRegionAttribute = "data-drag-region";

std::string_view page_bridge_script();

// Calls the page's callback `handler` with `data_json` (a JSON text) as its one argument.
std::string page_callback_script(std::int64_t handler, std::string_view data_json);
