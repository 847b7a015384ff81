// Replies kept until they are sent. Every text for a chat is written to the outbox before its first part
// goes out and stays there until its last part is sent. The replies of one chat leave one after the
// other in the order they were kept, each whole, from one queue per chat (other chats are not held up):
// a part refused for a passing reason (a network failure, a server error, a rate limit) is sent again
// after a growing wait or the wait the platform asked for, for as long as a platform's outage usually
// lasts and across restarts; a restart resumes at the first part not yet sent. A reply that waits longer
// than its sender waits is noted on its task in the task monitor, and a reply that finally could not be
// sent is logged and marked there.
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

// How long the outbox waits between tries of one part, and for how long it tries. The waits double from
// `unit` (1, 2, 4, 8... units); a platform's own wait (its retry_after, in seconds) counts in units too,
// and no wait is longer than `longest_wait_units`. A sender waits for `tries` tries of a part; the reply
// then waits on its own and is tried until `give_up_after` from the moment it was kept.
struct OutboxTimings {
  std::chrono::milliseconds unit{1000};
  int tries = 6;
  double longest_wait_units = 300;
  std::chrono::milliseconds give_up_after{std::chrono::hours(12)};
};
OutboxTimings& gateway_outbox_timings();
// The wait after the `tries`-th failed try of a part.
std::chrono::milliseconds gateway_outbox_retry_wait(const SendFailure& failure, int tries);

// Keeps the reply and queues it behind the earlier replies of its chat; answers once it is sent or
// finally failed ("GATEWAY_SEND_FAILED" 502 with the platform's sentence), or once it waits longer than
// a sender waits (the same error, saying that the reply is kept and sent later). When the application
// ends first the reply stays kept and the failure says so; the next start sends it.
// A send on behalf of a run passes the run's token as `stop`: when it fires before the reply is sent, the
// parts not sent yet are dropped (gateway_outbox_drop) and the answer is "CANCELLED" 499 "Stopped".
[[nodiscard]] Result<void> gateway_outbox_send(AppCore& core, OutboxEntry entry, const Cancel* stop = nullptr);

// Drops a kept reply: the parts not sent yet never go out, now or after a restart (a part on its way to
// the platform right then may still arrive). A sending that waits between tries ends at once, and a reply
// still queued behind others leaves its chat's queue.
void gateway_outbox_drop(AppCore& core, std::int64_t id);

// The reply that ends the handling of a message: kept together with the mark that the message is answered
// (one write), then sent as above. `task_id` names the monitor's task that shows it waiting or finally
// failed; `session_id` the conversation it answers.
[[nodiscard]] Result<void> gateway_reply(AppCore& core, const BotMessage& message, std::string_view text,
                                         const std::optional<std::string>& session_id = std::nullopt,
                                         const std::optional<std::string>& task_id = std::nullopt);

// Queues the platform's kept replies that are not queued here already (those a restart interrupted),
// each behind the earlier replies of its chat; they are sent on tasks of their own.
void gateway_outbox_resume(const AppCoreRef& core, std::string_view platform);

// Ends the waits between tries of the platform's replies: its credential was saved (again), and a reply
// that waited for it is tried at once.
void gateway_outbox_wake(std::string_view platform);
