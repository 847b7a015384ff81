#include "tools/tools_status.h"

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "platform/process.h"
#include "platform/text.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "tools/media_choice.h"
#include "tools/web_search.h"

namespace {
constexpr std::string_view kSearchTestQuery = "Corvane desktop";
constexpr std::uint64_t kSearchTestCount = 3;

// Whether the maker's hosted services can be used now: switched on, connected and signed in. Nothing is
// sent to the service.
bool kestrova_services_ready(AppCore& core, const AppConfig& config) {
  return config.connector_enabled && connector_tokens_present() && auth_user_get(core).has_value();
}

std::unexpected<CommandError> test_failed(std::string_view message) { return fail("TOOL_TEST_FAILED", message, 400); }
}  // namespace

OrderedJson tools_status_json(const ToolsStatus& s) {
  OrderedJson out = OrderedJson::object();
  out["browserPath"] = nullable_json(s.browser_path);
  out["speechEngine"] = nullable_json(s.speech_engine);
  out["kestrovaReady"] = s.kestrova_ready;
  out["openaiKey"] = s.openai_key;
  out["searchProvider"] = s.search_provider;
  out["imageProvider"] = nullable_json(s.image_provider);
  out["speechProvider"] = s.speech_provider;
  return out;
}

Result<ToolsStatus> tools_status_async(AppCore& core) {
  AppConfig config = TRY(config_load(*core.db));
  ToolsStatus status;
  status.openai_key = media_openai_key(config.openai.base_url).has_value();
  status.kestrova_ready = kestrova_services_ready(core, config);
  if (auto browser = browser_executable_find(config.tools.browser_path)) status.browser_path = utf8_lossy(browser->string());
  if (program_find_on_path("espeak-ng")) status.speech_engine = "espeak-ng";
  else if (program_find_on_path("espeak")) status.speech_engine = "espeak";
  status.search_provider =
      search_provider_parse(config.tools, secret_store_has("search-brave-key"), secret_store_has("search-tavily-key"));
  status.image_provider = image_provider_pick(config.tools.image_provider, status.kestrova_ready, status.openai_key);
  status.speech_provider = config.tools.speech_provider == "openai" && status.openai_key ? "openai" : "system";
  return status;
}

OrderedJson tool_test_result_json(const ToolTestResult& result) {
  OrderedJson out = OrderedJson::object();
  out["message"] = result.message;
  out["media"] = nullable_json(result.media);
  return out;
}

Result<ToolTestResult> tool_test(AppCore& core, const std::string& kind, const std::optional<std::string>& /*text*/) {
  AppConfig config = TRY(config_load(*core.db));
  if (kind == "search") {
    auto found = web_search(config.tools, kSearchTestQuery, kSearchTestCount);
    if (!found) return test_failed(found.error());
    return ToolTestResult{std::move(*found), std::nullopt};
  }
  if (kind == "speech") {
    // The speech tool belongs to the media part of the program, which this build does not hold yet.
    return test_failed("The text_to_speech tool is not available in this version.");
  }
  if (kind == "browser") {
    if (!browser_executable_find(config.tools.browser_path))
      return test_failed("No Chrome, Edge, Chromium or Brave was found");
    return test_failed("The browser tools are not available in this version.");
  }
  return fail("VALIDATION_ERROR", fmt::format("Unknown tool test {}", kind), 400);
}
