/*
 * Two callbacks chained by signals: the context's start of a session runs the first, which
 * describes the application and connects the second, which answers the session's request for a
 * view.
 */
#include "desktop/host/automation.h"

namespace {
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Host*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(host.context.product_name).c_str());
  const SemVer& v = host.context.package.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &host);
}
}  // namespace

void automation_enable(Host& host, WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The signal keeps only the address of the host, so the host must outlive the context and its
  // sessions.
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &host);
}
