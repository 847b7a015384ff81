#include "desktop/host/bridge.h"

#include <memory>

#include <fmt/format.h>

#include "assets/page_scripts.h"
#include "assets/permissions.h"
#include "desktop/host/desktop_notify.h"
#include "desktop/host/plugin_commands.h"
#include "desktop/host/tray.h"

namespace {
// The pending reply of one page call, kept until the answer arrives on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

// The answer travels as one JSON text that the page's bridge parses: a single string crosses to the web
// process as one copy, where a structured value would be built here, walked and copied member by member,
// and rebuilt there, which for a long conversation costs a hundred times more than the page's JSON.parse.
// The envelope {"ok", "value"} is written around the value's own text: copying a long conversation into
// an envelope value first would cost as much again as writing it. A raw value has its room made at once:
// grown as it is written, the envelope would copy it again into a buffer twice its size for the brace.
void reply_with(const PendingReply& pending, const Outcome& outcome) {
  const OrderedJson& value = outcome ? *outcome : outcome.error();
  const std::string_view head = outcome ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
  std::string text;
  text.reserve(head.size() + json_raw_size(value) + 1);
  text.append(head);
  json_dump_append(text, value);
  text += '}';
  JSCValue* answer = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, answer);
  g_object_unref(answer);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Respond respond = [pending](Outcome outcome) { reply_with(*pending, outcome); };

  char* text = jsc_value_to_json(message, 0);
  auto request = text ? call_request_parse(text) : std::nullopt;
  g_free(text);
  if (!request) {
    respond(std::unexpected(OrderedJson("invalid call: expected {id, cmd, args}")));
    return TRUE;
  }
  bridge_call(host, std::move(request->cmd), std::move(request->args), std::move(respond));
  return TRUE;
}
}  // namespace

void bridge_attach(Host& host, WebKitUserContentManager* content) {
  const std::string name(kBridgeHandlerName);
  g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_message), &host);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  const std::string source(page_bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void bridge_call(Host& host, std::string cmd, Json args, Respond respond) {
  const PageContent content = host_page_is_local(host) ? PageContent::Local : PageContent::Remote;
  if (cmd.starts_with(kPluginPrefix) || content == PageContent::Remote) {
    // Only the application's own pages may call anything; plugin commands also need a grant.
    if (auto refused = acl_check(host.context.permissions, cmd, kMainWindowLabel, content)) {
      respond(std::unexpected(OrderedJson(*refused)));
      return;
    }
    plugin_call(host, cmd, args, std::move(respond));
    return;
  }
  ipc_handle(host.dispatch, Call{std::move(cmd), std::move(args), std::move(respond)});
}

void bridge_emit(Host& host, std::string_view event, const OrderedJson& payload) {
  if (!host.view) return;
  const std::string payload_json = json_dump(payload);
  for (const EventListener& listener : listeners_for(host.listeners, event)) {
    const std::string script =
        page_callback_script(listener.handler, listener_delivery_json(listener, payload_json));
    webkit_web_view_evaluate_javascript(host.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

AppHost bridge_app_host(Host& host) {
  AppHost app;
  app.emit = [&host](std::string_view event, const OrderedJson& payload) {
    host_post_main([&host, event = std::string(event), payload] { bridge_emit(host, event, payload); });
  };
  app.notify = [](std::string_view title, std::string_view body) {
    host_post_main([title = std::string(title), body = std::string(body)] {
      (void)desktop_notify_show(title, body);  // no notification server: nothing to tell anyone
    });
  };
  app.tray_shown = [] { return tray_shown(); };
  return app;
}
