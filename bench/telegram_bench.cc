// The Telegram bot against the fake Bot API on 127.0.0.1, the fake model answering after a fixed 20 ms:
// 200 messages from 50 paired chats, released one at a time, chat after chat. For each message, the time
// from the update's release (the fake answering the getUpdates poll that carries it) to the bot's
// sendMessage request, beside the time the model actually held each request (of it, the model's own
// parse of the request and its nominal sleep): median and p95 of both and the ratio of the medians (goal:
// at most 1.25). Then the running bot is left alone for five seconds and
// the CPU time the process used meanwhile is printed (goal: none beyond the held long poll). Last, 20 replies
// are sent through the fake answering 429 with retry_after 1 to every third send: all must be delivered, and
// the time they took is printed beside the waits the fake asked for.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "bench_support.h"
#include "gateway/bot_lifecycle.h"
#include "gateway/gateway_send.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_model_server.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"
#include "support/wait_until.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;
constexpr int kChats = 50;
constexpr std::int64_t kFirstChat = 1000;  // private chats: the chat id is the user's id
constexpr auto kModelDelay = std::chrono::milliseconds(20);
constexpr auto kIdle = std::chrono::seconds(5);
constexpr int kLimitedReplies = 20;
constexpr int kLimitEvery = 3;
constexpr int kRetryAfterSeconds = 1;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
}  // namespace

int main() {
  TestCore t;
  FakeModelServer model;
  FakeReply reply = FakeReply::say("Answer.");
  reply.delay = kModelDelay;
  model.set_fallback(reply);
  AppConfig config = app_config_default();
  config.openai = OpenAiConfig{model.openai_base_url(), "bench-model"};
  config.telegram.engine = "openai";
  if (!config_save(*t.core->db, config) ||
      !agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}})) {
    std::fprintf(stderr, "could not set up the data folder\n");
    return 1;
  }
  // Paired in the store at once: what is measured is the messages, not the pairing.
  for (int i = 0; i < kChats; ++i)
    (void)db_gateway_allow_upsert(*t.core->db, "telegram", fmt::format("{}", kFirstChat + i), fmt::format("u{}", i));

  FakeTelegram telegram;
  telegram.set_hold(std::chrono::minutes(2));  // an empty poll is held as Telegram holds it, past the idle time
  endpoint_override("telegram", telegram.base_url());
  (void)secret_store_set("telegram-bot-token", telegram.token());
  if (!gateway_start(t.core, "telegram") ||
      !wait_until([&] { return !telegram.requests_of("getUpdates").empty(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the Telegram bot did not start polling\n");
    return 1;
  }

  const std::size_t first_call = model.call_count();
  std::vector<double> times;
  for (int i = 0; i < kMessages; ++i) {
    const std::int64_t chat = kFirstChat + i % kChats;
    const std::string chat_id = fmt::format("{}", chat);
    const std::size_t answered = static_cast<std::size_t>(i / kChats + 1);
    const std::int64_t update = telegram.push_text(chat, fmt::format("question {}", i), fmt::format("u{}", chat - kFirstChat));
    if (!telegram.wait_sent(chat_id, answered, std::chrono::seconds(60))) {
      std::fprintf(stderr, "Telegram message %d was not answered\n", i);
      return 1;
    }
    const auto released = telegram.released_at(update);
    const std::vector<Clock::time_point> sent = telegram.sent_times(chat_id);
    if (!released || sent.size() != answered) {
      std::fprintf(stderr, "Telegram message %d: %zu answers where %zu were due\n", i, sent.size(), answered);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(sent.back() - *released).count());
  }
  const std::vector<double> held = model.held_ms(first_call), parsed = model.parsed_ms(first_call);
  const double latency = median(times), model_ms = median(held);
  std::printf("messages: %d from %d chats, %zu model requests\n", static_cast<int>(times.size()), kChats, held.size());
  std::printf("update released -> sendMessage: median %.1f ms, p95 %.1f ms\n", latency, percentile(times, 0.95));
  std::printf("model's hold:                   median %.1f ms, p95 %.1f ms (its nominal sleep %d ms, its own parse "
              "median %.3f ms)\n",
              model_ms, percentile(held, 0.95), static_cast<int>(kModelDelay.count()), median(parsed));
  std::printf("our share (median):             %.1f ms\n", latency - model_ms);
  std::printf("ratio (median): %.2f (goal at most 1.25)\n", model_ms > 0 ? latency / model_ms : 0.0);

  const std::size_t polls_before = telegram.requests_of("getUpdates").size();
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(kIdle);
  const double idle_cpu = cpu_seconds() - cpu_before;
  const std::size_t polls = telegram.requests_of("getUpdates").size() - polls_before;
  std::printf("idle bot, %d s: %.3f s CPU, %zu polls (goal: none beyond the held long poll)\n",
              static_cast<int>(kIdle.count()), idle_cpu, polls);

  telegram.rate_limit(kLimitEvery, kRetryAfterSeconds);
  const std::string limited_chat = fmt::format("{}", kFirstChat);
  const std::size_t before = telegram.sent_to(limited_chat).size();
  const auto replies_start = Clock::now();
  int failed = 0;
  for (int i = 0; i < kLimitedReplies; ++i)
    if (!gateway_send(*t.core, "telegram", limited_chat, fmt::format("reply {}", i))) ++failed;
  const double took_s = std::chrono::duration<double>(Clock::now() - replies_start).count();
  const std::vector<int> asked = telegram.rate_limited();
  int asked_s = 0;
  for (int seconds : asked) asked_s += seconds;
  const std::size_t delivered = telegram.sent_to(limited_chat).size() - before;
  std::printf("replies under a rate limit (429, retry_after %d s, every %d sends): %zu of %d delivered, %d failed, "
              "%zu refusals; %.2f s in all beside %d s of waits asked (goal: all delivered, the time close to the waits)\n",
              kRetryAfterSeconds, kLimitEvery, delivered, kLimitedReplies, failed, asked.size(), took_s, asked_s);
  telegram.rate_limit(0, 0);

  gateway_stop(*t.core, "telegram");
  (void)tasks_wait_idle(std::chrono::seconds(10));
  secret_store_delete("telegram-bot-token");
  return 0;
}
