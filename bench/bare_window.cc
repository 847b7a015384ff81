// The references for the desktop start-up benchmark: a bare GTK window with a WebKitGTK view that loads a
// small static page (a document, a style sheet and a script, served from a custom scheme) and prints
// "first-view" once that page has been painted, the same signal the program gives with --report-first-view.
//
//     bare-window                  WebKit's defaults (GPU compositing as the machine allows)
//     bare-window --same-settings  the web view set up as the program sets up its own: web data kept in the
//                                  data and cache folders, the scheme secure and CORS-enabled, no pop-ups,
//                                  no navigation gestures, compositing off
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {
// A page of the interface's weight class without its bundle: a rail, a list and a pane of text, styled by
// a sheet of its own, its script reporting the first painted frame as the program's probe does.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Bare</title>
<link rel="stylesheet" href="/page.css"><script src="/page.js" defer></script></head>
<body><div id="root"><nav class="rail"><b>B</b><a>Chat</a><a>Agents</a><a>Memory</a><a>Schedules</a>
<a>Monitor</a><a>Bots</a><a>Settings</a></nav>
<aside class="list"><input placeholder="Search"><ul><li>First conversation</li><li>Second conversation</li>
<li>Third conversation</li><li>Fourth conversation</li><li>Fifth conversation</li></ul></aside>
<main><h1>Good afternoon</h1><p>Ask anything, or pick up where you left off.</p>
<textarea placeholder="Message"></textarea></main></div></body></html>
)";
constexpr std::string_view kStyle = R"(
:root { color-scheme: light; --line: #e4e4e7; --muted: #71717a; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.5 sans-serif; color: #18181b; background: #fafafa; }
#root { display: grid; grid-template-columns: 64px 280px 1fr; height: 100vh; }
.rail { display: flex; flex-direction: column; gap: 12px; padding: 12px 8px; border-right: 1px solid var(--line); }
.rail a { font-size: 11px; color: var(--muted); text-align: center; }
.list { padding: 12px; border-right: 1px solid var(--line); }
.list input { width: 100%; padding: 6px 8px; border: 1px solid var(--line); border-radius: 8px; }
.list ul { list-style: none; margin: 12px 0; padding: 0; }
.list li { padding: 8px; border-radius: 8px; }
.list li:first-child { background: #f4f4f5; }
main { display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 8px; }
main h1 { margin: 0; font-size: 28px; font-weight: 500; }
main p { margin: 0; color: var(--muted); }
main textarea { width: min(640px, 80%); height: 96px; padding: 12px; border: 1px solid var(--line); border-radius: 12px; }
)";
constexpr std::string_view kScript =
    "requestAnimationFrame(()=>requestAnimationFrame(()=>webkit.messageHandlers.ready.postMessage(1)));\n";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string_view body = kPage;
  const char* type = "text/html";
  if (path == "/page.css") {
    body = kStyle;
    type = "text/css";
  } else if (path == "/page.js") {
    body = kScript;
    type = "text/javascript";
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("first-view\n");
  std::fflush(stdout);
}

// The program keeps its web data (local storage, caches) in folders of its own under the data and cache
// homes; a context with a website data manager of its own does the same.
WebKitWebContext* context_like_the_program() {
  const std::string base = std::string(g_get_user_data_dir()) + "/bare-window/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/bare-window/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}
}  // namespace

int main(int argc, char** argv) {
  const bool same_settings = argc > 1 && std::strcmp(argv[1], "--same-settings") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = same_settings ? context_like_the_program() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  if (same_settings) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  if (same_settings) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
