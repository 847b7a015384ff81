#include "desktop/host/asset_scheme.h"

#include <libsoup/soup.h>

#include "assets/asset_serving.h"
#include "desktop/commands.h"
#include "platform/json.h"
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

bool is_page_path(std::string_view path) { return path.empty() || path == "/" || path == "/index.html"; }

// The answers the page's first start asks for before it draws, as a JSON object by command name, when they
// can be given with the page: the back end is set up and the work that waits for the first view (bots,
// schedules) has not started, so nothing can change them between this answer and the page's subscribing
// to events. Empty otherwise, or when the command fails: the page then asks through the bridge and shows
// what went wrong there.
std::string first_answers(const Host& host, std::string_view path) {
  if (!host.core || host.deferred_started || !is_page_path(path)) return {};
  const Outcome boot = cmd_app_boot(Args("app_boot", Json::object(), host.core));
  if (!boot) return {};
  std::string answers = R"({"app_boot":)";
  json_dump_append(answers, *boot);
  answers += '}';
  return answers;
}

// Answers one request, which the caller has taken a reference of; the reference goes with the answer.
void answer(const Host& host, WebKitURISchemeRequest* request) {
  const EmbeddedUiAssets* assets = &host.context.assets;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  // Read here, on the main thread, where the back end's commands run.
  std::string answers = first_answers(host, path);
  auto answer_on_task = [request, assets, path, answers = std::move(answers)] {
    AssetAnswer answer = asset_answer(*assets, path, kAppOrigin);
    if (!answers.empty() && answer.content_type.starts_with("text/html"))
      answer.body = page_with_first_answers(std::move(answer.body), answers);
    host_post_main([request, answer = std::move(answer)]() mutable {
      finish(request, std::move(answer));
      g_object_unref(request);
    });
  };
  // Until the first view is drawn the page's own files are answered here at once: decoding them takes
  // a fraction of a millisecond, while an answer posted back from a thread waits behind whatever the main
  // loop is doing meanwhile (the window's first layout and paint), tens of milliseconds at that moment.
  // Later files (screens, catalogues) are decoded on a thread, off the road of a streaming conversation.
  if (!host.deferred_started || !task_spawn("ui-asset", answer_on_task)) answer_on_task();
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  g_object_ref(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The web view starts loading while the back end is set up; its page waits for it, so that every call
  // the page makes finds the back end there.
  if (!host.core && is_page_path(path ? path : "")) {
    host.pages_waiting.push_back(request);
    return;
  }
  answer(host, request);
}
}  // namespace

void asset_scheme_core_ready(Host& host) {
  std::vector<WebKitURISchemeRequest*> waiting = std::move(host.pages_waiting);
  host.pages_waiting.clear();
  for (WebKitURISchemeRequest* request : waiting) answer(host, request);
}

void asset_scheme_register(Host& host, WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}
