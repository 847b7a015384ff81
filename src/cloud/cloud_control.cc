// The hosted instance's control: its status (which also brings the bot placement cache into line), the
// portal and checkout pages, power, and the instance's log from a position on.
#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "cloud/cloud.h"
#include "gateway/bot_adapter.h"

namespace {
bool present(const Json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) && !answer[key].is_null();
}

// Asks for a page's address and opens it. Only https addresses are opened: anything else counts as no
// address at all, so that a service answer can never make the desktop run another kind of address.
Result<std::string> page_url(AppCore& core, std::string_view path, std::string_view missing) {
  const Json answer = TRY(remote_request(
      core, RemoteRequest{.method = "POST", .path = std::string(path), .body = Json::object(), .timeout_ms = 20000},
      nullptr));
  if (!answer.is_object() || !answer.contains("url") || !answer["url"].is_string() ||
      !answer["url"].get<std::string>().starts_with("https://"))
    return fail_internal(missing);
  return answer["url"].get<std::string>();
}

Result<void> open_page(const UrlOpener& open, const std::string& url) {
  if (auto opened = open(url); !opened) return fail("BROWSER_OPEN_FAILED", opened.error().message, 500);
  return {};
}
}  // namespace

Result<OrderedJson> cloud_status(AppCore& core) {
  Json server = TRY(remote_request(core, RemoteRequest{.method = "GET", .path = "/api/agent/cloud"}, nullptr));
  CloudCache cache = cloud_cache_load(*core.db);
  if (present(server, "subscription") || present(server, "instance")) cache.known = true;
  if (server.is_object() && server.contains("bots") && server["bots"].is_array()) {
    cache.leases.clear();
    for (const Json& entry : server["bots"])
      if (auto lease = bot_cloud_key(entry)) cache.leases[lease->first] = lease->second;
  }
  cloud_cache_save(*core.db, cache);
  Json local = Json::object();
  for (const BotAdapter* adapter : bot_adapters())
    if (auto fingerprint = local_bot_fingerprint(adapter->name)) local[fingerprint->first] = fingerprint->second;
  OrderedJson out = OrderedJson::object();
  out["server"] = OrderedJson(server);
  out["localBots"] = OrderedJson(local);
  return out;
}

Result<void> cloud_portal(AppCore& core, const UrlOpener& open) {
  const std::string url = TRY(page_url(core, "/api/agent/cloud/portal", "no portal url"));
  return open_page(open, url);
}

Result<void> cloud_checkout(AppCore& core, const UrlOpener& open) {
  const std::string url = TRY(page_url(core, "/api/agent/cloud/checkout", "no checkout url"));
  CloudCache cache = cloud_cache_load(*core.db);
  cache.known = true;
  cloud_cache_save(*core.db, cache);
  return open_page(open, url);
}

Result<Json> cloud_power(AppCore& core, std::string_view action) {
  if (action != "start" && action != "stop" && action != "restart")
    return fail("VALIDATION_ERROR", "Unknown action", 400);
  return remote_request(core,
                        RemoteRequest{.method = "POST",
                                      .path = "/api/agent/cloud/power",
                                      .body = Json{{"action", action}},
                                      .timeout_ms = 20000},
                        nullptr);
}

Result<Json> cloud_logs(AppCore& core, std::uint64_t after) {
  return remote_request(
      core, RemoteRequest{.method = "GET", .path = fmt::format("/api/agent/cloud/logs?after={}", after)}, nullptr);
}
