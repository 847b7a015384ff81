// Sending a text to a paired chat through the running bot of its platform. The scheduler's deliveries
// and the agent's messages go through here.
#pragma once

#include <string_view>

#include "app/app_core.h"
#include "platform/result.h"

// Sends `text` to the chat of the platform and waits for the platform's answer. No bot sender exists in
// this build yet, so every send fails with "GATEWAY_UNAVAILABLE" 503 and the caller falls back.
[[nodiscard]] Result<void> gateway_send(AppCore& core, std::string_view platform, std::string_view chat_id,
                                        std::string_view text);
