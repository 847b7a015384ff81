#include "cloud/account_seam.h"

#include "platform/json_fields.h"
#include "storage/secret_store.h"

namespace {
constexpr std::string_view kAllowedPaths[] = {"/api/agent/messages"};

bool path_allowed(std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find('#') != std::string_view::npos) return false;
  const std::string_view bare = path.substr(0, path.find('?'));
  for (std::string_view allowed : kAllowedPaths)
    if (bare == allowed) return true;
  return false;
}

CommandError service_error(const HttpResponse& response) {
  const Json body = json_parse(response.body).value_or(Json());
  const Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
  std::string message = json_str_arg(error, "message");
  if (message.empty()) message = json_str_arg(body, "message");
  if (message.empty()) message = "Request failed";
  std::string code = json_str_arg(error, "code");
  if (code.empty()) code = json_str_arg(body, "code");
  CommandError out{std::move(message), std::nullopt, std::nullopt, static_cast<std::uint16_t>(response.status)};
  if (!code.empty()) out.code = std::move(code);
  if (error.is_object() && error.contains("details")) out.details = error["details"];
  return out;
}
}  // namespace

std::optional<User> auth_user_get(AppCore& core) {
  if (!core.remote) return std::nullopt;
  auto auth = core.remote->auth.lock();
  if (!auth || !**auth) return std::nullopt;
  return (**auth)->user;
}

bool connector_tokens_present() { return secret_store_has("connector-tokens"); }

Result<std::vector<McpToolSpec>> connector_tools_list(AppCore&) {
  return fail("CONNECTOR_NOT_CONNECTED", "Connect Kestrova services first", 401);
}

std::expected<ConnectorToolResult, std::string> connector_tool_call(ConnectorState&, std::string_view, const Json&) {
  return std::unexpected("Connect Kestrova services first");
}

void auth_expired_check(AppCore& core, const CommandError& error) {
  if (error.code != "INVALID_REFRESH_TOKEN") return;
  secret_store_delete("refresh-token");
  if (core.remote) {
    if (auto auth = core.remote->auth.lock()) (*auth)->reset();
  }
  core.emit("auth-expired", Json(nullptr));
}

Result<Json> remote_request(AppCore& core, const RemoteRequest& request, const Cancel* cancel) {
  if (!path_allowed(request.path)) return fail("PATH_NOT_ALLOWED", "This request is not allowed", 400);
  std::optional<std::string> token;
  {
    auto auth = TRY(core.remote->auth.lock());
    if (*auth) token = (*auth)->access_token;
  }
  if (!token) return fail("NOT_SIGNED_IN", "Not signed in", 401);
  HttpRequest http{.method = request.method,
                   .url = core.remote->base_url + request.path,
                   .headers = {{"Authorization", "Bearer " + *token}},
                   .timeout_ms = static_cast<long>(request.timeout.count())};
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = json_dump(*request.body);
  }
  const HttpResponse response = TRY(http_send(core.remote->http, http, cancel));
  if (response.status == 204) return Json(nullptr);
  if (response.status < 200 || response.status > 299) return std::unexpected(service_error(response));
  std::optional<Json> answer = json_parse(response.body);
  if (!answer) return fail("INVALID_RESPONSE", "The service sent an answer that is not JSON", 502);
  return std::move(*answer);
}
