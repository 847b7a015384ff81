#include "desktop/host/first_view.h"

#include <cstdio>
#include <string>

namespace {
constexpr const char* kHandler = "corvane-first-view";

// The interface is drawn once the rail is there beside the main panel's screen: the conversation's
// composer, or the first-run form when no agent exists yet. Until then the root holds only the empty
// canvas. Then it waits for the next two animation frames (the first one painted with that content).
constexpr std::string_view kProbe = R"JS((function () {
  function drawn() {
    return document.querySelector('#root .rail') !== null &&
      document.querySelector('#root [data-testid=composer], #root [data-testid=agent-editor]') !== null;
  }
  function painted() {
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.webkit.messageHandlers['corvane-first-view'].postMessage(performance.now());
    }); });
  }
  function watch() {
    if (drawn()) { painted(); return; }
    var observer = new MutationObserver(function () {
      if (drawn()) { observer.disconnect(); painted(); }
    });
    observer.observe(document.documentElement, { childList: true, subtree: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch); else watch();
})();)JS";

void on_first_view(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_first_view), data);
  if (host.report_first_view) {
    std::printf("first-view\n");
    std::fflush(stdout);
  }
  if (host.on_first_view) {
    auto run = std::move(host.on_first_view);
    host.on_first_view = nullptr;
    run();
  }
}
}  // namespace

std::string_view first_view_probe_script() { return kProbe; }

void first_view_attach(Host& host, WebKitUserContentManager* content) {
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_first_view),
                   &host);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  const std::string source(kProbe);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}
