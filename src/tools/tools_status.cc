/*
 * Reports which back ends the tools would use now and tries one of them on request. Both entry
 * points load the configuration from the database on every call and pass a load failure straight
 * on. A trial picks its helper by kind, and a back end that fails comes back as TOOL_TEST_FAILED
 * with its own message, so only an unknown kind is a VALIDATION_ERROR. The speech and browser
 * trials stop on the core's background cancel, as they belong to no run.
 */
#include "tools/tools_status.h"

#include <fmt/format.h>

#include "cloud/account_seam.h"
#include "platform/process.h"
#include "platform/text.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "tools/browser_scripts.h"
#include "tools/browser_session.h"
#include "tools/image_tool.h"
#include "tools/media_choice.h"
#include "tools/media_files.h"
#include "tools/speech_tool.h"
#include "tools/web_search.h"

namespace {
constexpr std::string_view kSearchTestQuery = "Corvane desktop";
constexpr std::uint64_t kSearchTestCount = 3;

// Applies to the caller's text and the default sentence alike, so a long text is cut and not
// refused.
constexpr std::size_t kSpeechTestChars = 300;
constexpr std::string_view kSpeechTestText = "Hello. This is Corvane speaking.";
// A data URL carries the whole page, so the check needs no network and tests the browser alone.
constexpr std::string_view kBrowserTestPage = "data:text/html,<title>Corvane</title><h1>Browser check</h1><button>OK</button>";
// Must match the heading in kBrowserTestPage. The title differs, so finding this text shows that
// the body was read.
constexpr std::string_view kBrowserTestMarker = "Browser check";
constexpr auto kBrowserTestWait = std::chrono::seconds(10);
constexpr std::size_t kBrowserTestChars = 500;

std::unexpected<CommandError> test_failed(std::string_view message) { return fail("TOOL_TEST_FAILED", message, 400); }

Result<ToolTestResult> speech_test(AppCore& core, const AppConfig& config, const std::optional<std::string>& given) {
  // Text of spaces alone counts as none and gives the default sentence; other text is spoken
  // untrimmed.
  std::string text = given && !trim(*given).empty() ? *given : std::string(kSpeechTestText);
  text = truncate_chars(text, kSpeechTestChars);
  auto spoken = speech_tool_run(core, config, Json{{"text", text}}, std::nullopt, core.background);
  if (!spoken) return test_failed(spoken.error());
  std::optional<std::string> media;
  // An output that names no media path still passes, with a message and no audio.
  if (auto path = media_first_path(*spoken)) {
    auto url = media_read_data_url(*path, core.workspace_dir);
    if (!url) return test_failed(url.error());
    media = std::move(*url);
  }
  // Only the first line is shown. Without a line break, find gives npos and substr keeps the whole
  // text.
  return ToolTestResult{spoken->substr(0, spoken->find('\n')), std::move(media)};
}

// Starts a browser of its own (ending any session the agents were using), loads a small page and reads it.
// The browser is killed at the end and never left in the shared slot.
Result<ToolTestResult> browser_test(AppCore& core, const ToolsConfig& tools) {
  auto program = browser_executable_find(tools.browser_path);
  if (!program) return test_failed("No Chrome, Edge, Chromium or Brave was found");
  const Cancel& cancel = core.background;
  // The lock lives until the function returns, so the slot stays held through launch, load and
  // read.
  auto lock = browser_slot_lock(browser_state_init(), cancel);
  if (!lock) return test_failed("Cancelled");
  if (auto old = std::move(lock->session())) browser_session_kill(*old);
  auto session = browser_launch(core.data_dir, tools, cancel);
  if (!session) return test_failed(session.error());
  if (auto navigated = cdp_call(**session, "Page.navigate", Json{{"url", kBrowserTestPage}}, cancel); !navigated)
    return test_failed(navigated.error());
  // Nothing is decided here: a page that has not loaded in time is caught by the marker check
  // below.
  browser_wait_ready(**session, kBrowserTestWait, cancel);
  auto value = cdp_evaluate(**session, browser_read_script(std::nullopt, kBrowserTestChars), cancel);
  // Comes before the check of value, so that a failed read ends the browser too.
  browser_session_kill(**session);
  if (!value) return test_failed(value.error());
  auto page = browser_page_text(*value);
  if (!page) return test_failed(page.error());
  if (page->find(kBrowserTestMarker) == std::string::npos)
    return test_failed(fmt::format("The page did not load as expected: {}", *page));
  return ToolTestResult{utf8_lossy(program->string()), std::nullopt};
}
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
  // espeak-ng wins when both are installed; with neither, speech_engine stays empty.
  if (program_find_on_path("espeak-ng")) status.speech_engine = "espeak-ng";
  else if (program_find_on_path("espeak")) status.speech_engine = "espeak";
  status.search_provider =
      search_provider_parse(config.tools, secret_store_has("search-brave-key"), secret_store_has("search-tavily-key"));
  // Reads the two flags set above, so it must come after them.
  status.image_provider = image_provider_pick(config.tools.image_provider, status.kestrova_ready, status.openai_key);
  // Choosing "openai" without a key reports "system", as does any other setting.
  status.speech_provider = config.tools.speech_provider == "openai" && status.openai_key ? "openai" : "system";
  return status;
}

OrderedJson tool_test_result_json(const ToolTestResult& result) {
  OrderedJson out = OrderedJson::object();
  out["message"] = result.message;
  out["media"] = nullable_json(result.media);
  return out;
}

Result<ToolTestResult> tool_test(AppCore& core, const std::string& kind, const std::optional<std::string>& text) {
  AppConfig config = TRY(config_load(*core.db));
  if (kind == "search") {
    auto found = web_search(config.tools, kSearchTestQuery, kSearchTestCount);
    if (!found) return test_failed(found.error());
    return ToolTestResult{std::move(*found), std::nullopt};
  }
  if (kind == "speech") return speech_test(core, config, text);
  if (kind == "browser") return browser_test(core, config.tools);
  return fail("VALIDATION_ERROR", fmt::format("Unknown tool test {}", kind), 400);
}
