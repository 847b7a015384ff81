#include "desktop/host/first_view.h"

#include <cstdio>

namespace {
constexpr const char* kHandler = "corvane-first-view";

// Waits for the root element to hold something, then for the next two animation frames (the first one
// painted with that content), then tells the host once.
constexpr const char* kProbe = R"JS((function () {
  function painted() {
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      window.webkit.messageHandlers['corvane-first-view'].postMessage(performance.now());
    }); });
  }
  function watch() {
    var root = document.getElementById('root');
    if (root && root.childElementCount > 0) { painted(); return; }
    var observer = new MutationObserver(function () {
      var r = document.getElementById('root');
      if (r && r.childElementCount > 0) { observer.disconnect(); painted(); }
    });
    observer.observe(document.documentElement, { childList: true, subtree: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch); else watch();
})();)JS";

void on_first_view(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer) {
  std::printf("first-view\n");
  std::fflush(stdout);
  g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_first_view), nullptr);
}
}  // namespace

void first_view_report_attach(Host& host, WebKitUserContentManager* content) {
  if (!host.report_first_view) return;
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(on_first_view),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  WebKitUserScript* script = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}
