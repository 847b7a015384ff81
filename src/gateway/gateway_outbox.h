// Replies kept until they are sent. Every text for a chat is written to the outbox before its first part
// goes out and stays there until its last part is sent: a part refused for a passing reason (a network
// failure, a server error, a rate limit) is sent again after a growing wait or the wait the platform asked
// for, a restart resumes at the first part not yet sent, and a reply that finally could not be sent is
// logged and marked on its conversation's task in the task monitor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_core.h"
#include "gateway/bot_adapter.h"
#include "gateway/chat_session.h"
#include "platform/cancel.h"
#include "platform/result.h"
#include "storage/gateway_store.h"

// How long the outbox waits between tries of one part, and how often it tries. The waits double from
// `unit` (1, 2, 4, 8 and 16 units); a platform's own wait (its retry_after, in seconds) counts in units too
// and is capped at `longest_wait_units`.
struct OutboxTimings {
  std::chrono::milliseconds unit{1000};
  int tries = 6;
  double longest_wait_units = 300;
};
OutboxTimings& gateway_outbox_timings();
// The wait after the `tries`-th failed try of a part.
std::chrono::milliseconds gateway_outbox_retry_wait(const SendFailure& failure, int tries);

// Keeps the reply and sends its parts, retrying as above; answers once it is sent or finally failed
// ("GATEWAY_SEND_FAILED" 502 with the platform's sentence). When the application ends during a wait the
// reply stays kept and the failure says so; the next start sends it.
// A send on behalf of a run passes the run's token as `stop`: when it fires before the reply is sent, the
// parts not sent yet are dropped (gateway_outbox_drop) and the answer is "CANCELLED" 499 "Stopped".
[[nodiscard]] Result<void> gateway_outbox_send(AppCore& core, OutboxEntry entry, const Cancel* stop = nullptr);

// Drops a kept reply: the parts not sent yet never go out, now or after a restart (a part on its way to
// the platform right then may still arrive). A sending that waits between tries ends at once.
void gateway_outbox_drop(AppCore& core, std::int64_t id);

// The reply that ends the handling of a message: kept together with the mark that the message is answered
// (one write), then sent as above. `session_id` names the conversation whose task shows a final failure.
[[nodiscard]] Result<void> gateway_reply(AppCore& core, const BotMessage& message, std::string_view text,
                                         const std::optional<std::string>& session_id = std::nullopt);

// Sends, on a task of its own, the platform's replies that are kept and not being sent already (those a
// restart interrupted).
void gateway_outbox_resume(const AppCoreRef& core, std::string_view platform);
