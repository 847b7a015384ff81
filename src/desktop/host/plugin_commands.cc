/*
 * Splits a command key into a plugin and a command and routes it to that plugin's handler. Most
 * handlers return an `Outcome`, which `plugin_call` passes to `respond` before it returns. The
 * dialog and opener plugins take `respond` over instead and answer through it themselves. In the
 * handlers that read arguments, a missing or ill-typed one ends the call early through `TRY` with
 * the reader's refusal, before the command has had any effect.
 */
#include "desktop/host/plugin_commands.h"

#include <fmt/format.h>

#include "desktop/host/desktop_notify.h"
#include "desktop/host/dialogs.h"
#include "desktop/host/opener.h"
#include "desktop/host/window_state.h"
#include "platform/json_fields.h"

namespace {
using Handler = Outcome (*)(Host& host, std::string_view command, const Json& args);

// Returns the error half alone, which converts to `Outcome`, so a handler can return it directly.
std::unexpected<OrderedJson> refuse(std::string text) { return std::unexpected(OrderedJson(std::move(text))); }
std::unexpected<OrderedJson> unknown_command(std::string_view command) {
  return refuse(fmt::format("Command {} not found", command));
}

// --- event ---------------------------------------------------------------------------------------------

Outcome event_plugin(Host& host, std::string_view command, const Json& args) {
  Args reader(command, args, nullptr);
  if (command == "listen") {
    std::string event = TRY(reader.required<std::string>("event"));
    const std::int64_t handler = TRY(reader.required<std::int64_t>("handler"));
    // What `listeners_add` returns becomes the page's answer.
    return listeners_add(host.listeners, std::move(event), handler);
  }
  if (command == "unlisten") {
    const std::string event = TRY(reader.required<std::string>("event"));
    const std::int64_t id = TRY(reader.required<std::int64_t>("eventId"));
    listeners_remove(host.listeners, event, id);
    // The answer is null whether or not a listener matched.
    return nullptr;
  }
  // Both commands go the same way: a target given with `emit_to` is not read, so the event is
  // emitted exactly as with `emit`.
  if (command == "emit" || command == "emit_to") {
    const std::string event = TRY(reader.required<std::string>("event"));
    // An absent payload is sent as JSON null, so the emit still happens.
    const Json payload = TRY(reader.optional<Json>("payload")).value_or(nullptr);
    bridge_emit(host, event, payload);
    return nullptr;
  }
  return unknown_command(command);
}

// --- app -------------------------------------------------------------------------------------------------

Outcome app_plugin(Host& host, std::string_view command, const Json&) {
  const PackageInfo& package = host.context.package;
  if (command == "name") return std::string(package.name);
  if (command == "version")
    return fmt::format("{}.{}.{}", package.version.major, package.version.minor, package.version.patch);
  if (command == "identifier") return std::string(host.context.identifier);
  // These calls report the WebKitGTK library loaded at run time, which can be newer than the
  // headers the program was built with.
  if (command == "framework_version")
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  if (command == "supports_multiple_windows") return false;
  return unknown_command(command);
}

// --- window ----------------------------------------------------------------------------------------------

OrderedJson size_json(int width, int height, int scale) {
  // GTK measures in logical pixels while the page is given physical ones: 800 by 600 at scale 2 is
  // answered as 1600 by 1200. Positions are scaled the same way below.
  return OrderedJson{{"width", width * scale}, {"height", height * scale}};
}
OrderedJson position_json(int x, int y, int scale) { return OrderedJson{{"x", x * scale}, {"y", y * scale}}; }

Outcome window_plugin(Host& host, std::string_view command, const Json&) {
  GtkWindow* window = host.window;
  // Checked before the command is looked at, so without a window even an unknown command is
  // answered with "window not found".
  if (!window) return refuse("window not found");
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A widget has no `GdkWindow` until it is realized. The state is then 0, and `is_minimized` and
  // `is_fullscreen` answer false.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (command == "start_dragging") {
    const LastPress& press = host.last_press;
    // Button 0 means no press is recorded. The move needs the button, root position and time of a
    // real press, because the window manager takes over that pointer grab.
    if (press.button == 0) return refuse("no mouse button is pressed");
    gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.root_x, press.root_y, press.time);
    return nullptr;
  }
  if (command == "internal_toggle_maximize") {
    // GTK only passes the wish on to the window manager, so `is_maximized` may still give the old
    // state right after this command.
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return nullptr;
  }
  // GTK returns null for a window without a title, and a `std::string` must not be built from
  // null.
  if (command == "title") return std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (command == "is_visible") return static_cast<bool>(gtk_widget_get_visible(widget));
  if (command == "is_focused") return static_cast<bool>(gtk_window_is_active(window));
  if (command == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(window));
  if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (command == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(window));
  if (command == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(window));
  // Fixed answers, given without asking GTK.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_enabled")
    return true;
  if (command == "is_always_on_top") return false;
  if (command == "scale_factor") return static_cast<double>(scale);
  if (command == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return size_json(w, h, scale);
  }
  if (command == "outer_size" || command == "outer_position" || command == "inner_position") {
    // Starts as zeros, so a window that is not yet realized answers size 0 by 0 and position 0, 0
    // instead of stray values.
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    if (command == "outer_size") return size_json(frame.width, frame.height, scale);
    if (command == "outer_position") return position_json(frame.x, frame.y, scale);
    // The origin is that of the `GdkWindow` itself in root coordinates, whereas the frame above
    // includes the window manager's borders.
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x, y, scale);
  }
  return unknown_command(command);
}

// --- window state ----------------------------------------------------------------------------------------

Outcome window_state_plugin(Host& host, std::string_view command, const Json& args) {
  Args reader(command, args, nullptr);
  if (command == "filename") return std::string(kWindowStateFileName);
  if (command == "save_window_state" || command == "restore_state") {
    // Without flags, all parts of the state are saved or restored.
    const std::int64_t flags = TRY(reader.optional<std::int64_t>("flags")).value_or(kStateAll);
    if (command == "save_window_state") {
      // The mask drops bits this host does not know: flags of -1 become all ones and so end up as
      // `kStateAll`, while 0 stays 0 and selects nothing.
      window_state_save(host, static_cast<unsigned>(flags) & kStateAll);
    } else {
      window_state_restore(host, static_cast<unsigned>(flags) & kStateAll);
    }
    return nullptr;
  }
  return unknown_command(command);
}

// --- notification ----------------------------------------------------------------------------------------

Outcome notification_plugin(Host&, std::string_view command, const Json& args) {
  if (command == "is_permission_granted") return true;
  if (command == "request_permission" || command == "permission_state") return "granted";
  if (command == "notify" || command == "show") {
    Args reader(command, args, nullptr);
    const Json options = TRY(reader.required<Json>("options"));
    // `options` may have been sent as a string or a list, so its type is checked before the title
    // and body are looked up in it.
    if (!options.is_object()) return std::unexpected(reader.refusal("options", json_invalid_type(options, "a map")));
    if (auto shown = desktop_notify_show(json_str_arg(options, "title"), json_str_arg(options, "body")); !shown)
      return refuse(std::move(shown.error().message));
    return nullptr;
  }
  return unknown_command(command);
}

// Plugins the framework is built with but whose commands this host does not offer.
constexpr std::string_view kPluginsWithoutCommands[] = {"image", "menu", "path", "resources", "tray", "webview"};
}  // namespace

// Calls `respond` itself or moves it to the dialog or opener plugin, never both. Each branch must
// therefore return at once, since `respond` may not be used after the move.
void plugin_call(Host& host, std::string_view key, const Json& args, Respond respond) {
  auto parsed = plugin_command_parse(key);
  if (!parsed) {
    // The key could not be split, so the whole of it is named in the answer.
    respond(unknown_command(key));
    return;
  }
  const auto [plugin, command] = *parsed;
  // The two plugins whose commands answer later, after a person or the desktop has acted.
  if (plugin == "dialog") {
    dialog_call(host, command, args, std::move(respond));
    return;
  }
  if (plugin == "opener") {
    opener_call(host, command, args, std::move(respond));
    return;
  }
  // Stays null when no name below matches, which leads on to the two kinds of "not found" answer.
  Handler handler = nullptr;
  if (plugin == "event") handler = event_plugin;
  if (plugin == "app") handler = app_plugin;
  if (plugin == "window") handler = window_plugin;
  if (plugin == "window-state") handler = window_state_plugin;
  if (plugin == "notification") handler = notification_plugin;
  if (handler) {
    respond(handler(host, command, args));
    return;
  }
  // Tells a known plugin without commands from an unknown one: "tray" gets "Command {} not found",
  // a made-up name gets "plugin {} not found".
  for (std::string_view known : kPluginsWithoutCommands)
    if (plugin == known) {
      respond(unknown_command(command));
      return;
    }
  respond(refuse(fmt::format("plugin {} not found", plugin)));
}
