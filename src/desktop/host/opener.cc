/*
 * Answers the single command `open_url` by handing an address to the desktop's default handler.
 * The arguments are read first, then the address is checked against the scope, then a named
 * program is refused, and only after that does GLib launch anything. Each path calls `respond`
 * once and returns.
 */
#include "desktop/host/opener.h"

#include <fmt/format.h>

#include "assets/opener_scope.h"
#include "platform/child_groups.h"

void opener_call(Host&, std::string_view command, const Json& args, Respond respond) {
  if (command != "open_url") {
    respond(std::unexpected(OrderedJson(fmt::format("Command {} not found", command))));
    return;
  }
  Args reader(command, args, nullptr);
  auto url = reader.required<std::string>("url");
  if (!url) {
    respond(std::unexpected(std::move(url).error()));
    return;
  }
  auto with = reader.optional<std::string>("with");
  if (!with) {
    respond(std::unexpected(std::move(with).error()));
    return;
  }
  // A value here is the refusal text; an empty result lets the address through.
  if (auto refused = opener_url_check(opener_url_scope(), *url)) {
    respond(std::unexpected(OrderedJson(*refused)));
    return;
  }
  // The page never names the program: letting it would let the page run any program on the computer.
  if (*with) {
    respond(std::unexpected(OrderedJson(fmt::format("Not allowed to open url {} with {}", *url, **with))));
    return;
  }
  GError* error = nullptr;
  // The application started for the address is the user's and stays when the program ends.
  GAppLaunchContext* context = g_app_launch_context_new();
  g_signal_connect(context, "launched", G_CALLBACK(+[](GAppLaunchContext*, GAppInfo*, GVariant* platform_data) {
                     gint32 pid = 0;
                     // `pid` stays 0 when the launch data is absent or has no "pid" entry, so
                     // `child_spare` gets only positive ids.
                     if (platform_data && g_variant_lookup(platform_data, "pid", "i", &pid) && pid > 0) child_spare(pid);
                   }),
                   nullptr);
  const bool opened = g_app_info_launch_default_for_uri(url->c_str(), context, &error);
  g_object_unref(context);
  if (!opened) {
    // The message is copied because `g_clear_error` frees it.
    std::string why = error ? error->message : "the address could not be opened";
    g_clear_error(&error);
    respond(std::unexpected(OrderedJson(std::move(why))));
    return;
  }
  respond(OrderedJson(nullptr));
}
