// model_request: one request to a language model, answered as a ModelResponse. The only place where the
// native engine talks to a model; exactly one attempt per call, no retry.
#pragma once

#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "models/model_formats.h"
#include "models/native_engine.h"
#include "platform/cancel.h"

inline constexpr long kModelRequestTimeoutMs = 600'000;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// No model answer is read past this size: an endless body ends the request instead of filling memory.
inline constexpr std::size_t kModelAnswerMaxBytes = 64u << 20;
inline constexpr std::string_view kModelAnswerTooLarge = "Model answer too large (more than 64 MiB)";

// Sends the conversation to the engine's back end. Transport failures are "NETWORK_ERROR" 503; HTTP error
// statuses map to "INVALID_API_KEY", "RATE_LIMITED", "OVERLOADED" or "MODEL_ERROR" with the status; an
// answer past kModelAnswerMaxBytes is "MODEL_ERROR" 502 kModelAnswerTooLarge; a fired cancel ends the request at once with "CANCELLED". An OpenAI-compatible request writes its turns
// through `wire` when given (the caller keeps it across the requests of one conversation).
[[nodiscard]] Result<ModelResponse> model_request(AppCore& core, const NativeEngineConfig& engine,
                                                  std::string_view system_prompt, const std::vector<ModelTurn>& turns,
                                                  const std::vector<Json>& tools, const Cancel* cancel,
                                                  OpenAiWireCache* wire = nullptr);
