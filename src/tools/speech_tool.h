// The text_to_speech tool: a text becomes an audio file in the call's media folder, spoken by OpenAI (mp3,
// with the user's key, only when the speech setting asks for it) or by the local espeak-ng or espeak (wav).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"
#include "storage/app_config.h"
#include "tools/tool_args.h"

inline constexpr std::chrono::seconds kSpeechProgramLimit{120};

// The two-letter language of the script most used in the text (Korean, Japanese, Hindi, Thai, Chinese,
// Bengali; a tie goes to the later in that order); none when no character falls in those scripts.
std::optional<std::string> speech_language_guess(std::string_view text);

// Runs the prepared command with empty input under the limit and the cancel; its output (lossy UTF-8,
// trimmed), or an error text naming the label: "{} took too long", "Could not start {}: {}", "{} failed: {}".
ToolText speech_command_run(const ProcessSpec& spec, std::string_view label, std::chrono::milliseconds limit,
                            const Cancel& cancel);

// The tool itself: a result text ending in a "MEDIA: " line, or the failure text.
ToolText speech_tool_run(AppCore& core, const AppConfig& config, const Json& input, const std::optional<std::string>& workdir,
                         const Cancel& cancel);
