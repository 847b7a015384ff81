#include "desktop/host/asset_scheme.h"

#include <libsoup/soup.h>

#include "assets/asset_serving.h"
#include "platform/task.h"

namespace {
void finish(WebKitURISchemeRequest* request, AssetAnswer answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const Host& host = *static_cast<Host*>(data);
  const EmbeddedUiAssets* assets = &host.context.assets;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  g_object_ref(request);
  auto answer_on_task = [request, assets, path] {
    AssetAnswer answer = asset_answer(*assets, path, kAppOrigin);
    host_post_main([request, answer = std::move(answer)]() mutable {
      finish(request, std::move(answer));
      g_object_unref(request);
    });
  };
  if (!task_spawn("ui-asset", answer_on_task)) answer_on_task();  // no thread to spare: answer here
}
}  // namespace

void asset_scheme_register(Host& host, WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}
