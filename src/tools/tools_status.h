// What the tool settings screen asks of the tools: which back ends would be used now (tools_status), and a
// trial of one tool outside any run (tool_test).
#pragma once

#include <optional>
#include <string>

#include "app/app_core.h"
#include "platform/json.h"
#include "platform/result.h"

struct ToolsStatus {
  std::optional<std::string> browser_path;
  std::optional<std::string> speech_engine;
  bool kestrova_ready = false;
  bool openai_key = false;
  std::string search_provider;
  std::optional<std::string> image_provider;
  std::string speech_provider;
};

OrderedJson tools_status_json(const ToolsStatus& status);
[[nodiscard]] Result<ToolsStatus> tools_status_async(AppCore& core);

struct ToolTestResult {
  std::string message;
  std::optional<std::string> media;  // a data URL of the speech test's audio
};

OrderedJson tool_test_result_json(const ToolTestResult& result);
// kind "search", "speech" or "browser" (exactly); text is what the speech test speaks.
[[nodiscard]] Result<ToolTestResult> tool_test(AppCore& core, const std::string& kind, const std::optional<std::string>& text);
