// The Discord and Slack bots against their fakes over TLS on 127.0.0.1, the fake model answering after a
// fixed 20 ms: 200 messages from 50 chats through each (a Discord MESSAGE_CREATE to the REST send; a
// Slack events_api envelope to chat.postMessage), each message's time printed beside the model's (the
// median time it actually held a request; of it, its own parse of the request and its nominal sleep), our
// share (the difference) and their ratio (goal: at most 1.25x); and Slack's time from an
// envelope to its acknowledgement beside the round trip of a ping sent, and answered, on the same connection
// just before it (both timed by the fake from the start of its write to the answer read; goal: at most 2x); and
// Discord's resume: 50 reconnects the gateway asks for (op 7), a message sent right after each one, before
// the bot is back, counted when answered (goal: all of them), with the time from sending to the answer
// (the bot's shipped one-second wait before it connects again included).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "agents/agents.h"
#include "bench_support.h"
#include "gateway/bot_lifecycle.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_chat_sockets.h"
#include "support/fake_model_server.h"
#include "support/test_core.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;
constexpr int kChats = 50;
constexpr double kModelMs = 20;
constexpr int kForcedReconnects = 50;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The model's requests from the `from`-th on were the messages'.
void report(const char* what, const std::vector<double>& times, const FakeModelServer& model, std::size_t from) {
  const double per_message = median(times), held = median(model.held_ms(from));
  std::printf("%s: %d messages from %d chats, %.1f ms per message (median) beside the model's %.1f ms (its nominal "
              "sleep %.0f ms, its own parse %.3f ms): our share %.1f ms, %.2fx (goal <= 1.25x)\n",
              what, static_cast<int>(times.size()), kChats, per_message, held, kModelMs, median(model.parsed_ms(from)),
              per_message - held, held > 0 ? per_message / held : 0.0);
}
}  // namespace

int main() {
  TestPki pki;
  TrustOnly trust(pki.ca_file);
  TestCore t;
  FakeModelServer model;
  FakeReply reply = FakeReply::say("ok");
  reply.delay = std::chrono::milliseconds(static_cast<int>(kModelMs));
  model.set_fallback(reply);
  AppConfig config = app_config_default();
  config.openai = OpenAiConfig{model.openai_base_url(), "bench-model"};
  config.discord.engine = "openai";
  config.slack.engine = "openai";
  if (!config_save(*t.core->db, config) ||
      !agent_upsert(*t.core->db, t.core->workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}})) {
    std::fprintf(stderr, "could not set up the data folder\n");
    return 1;
  }
  for (int i = 0; i < kChats; ++i) {
    (void)db_gateway_allow_upsert(*t.core->db, "discord", fmt::format("u{}", i), "user");
    (void)db_gateway_allow_upsert(*t.core->db, "slack", fmt::format("U{}", i), "user");
  }

  {
    FakeDiscord discord(pki);
    endpoint_override("discord", discord.rest_url());
    endpoint_override("discord-gateway", discord.gateway_url());
    (void)secret_store_set("discord-bot-token", FakeDiscord::kToken);
    if (!gateway_start(t.core, "discord") || !discord.wait_identified(1)) {
      std::fprintf(stderr, "the Discord bot did not connect\n");
      return 1;
    }
    const std::size_t first_call = model.call_count();
    std::vector<double> times;
    for (int i = 0; i < kMessages; ++i) {
      const std::string channel = fmt::format("{}", 1000 + i % kChats);
      const Clock::time_point start = Clock::now();
      discord.push_message(Json{{"author", {{"id", fmt::format("u{}", i % kChats)}, {"username", "user"}}},
                                {"channel_id", channel}, {"content", fmt::format("message {}", i)}, {"id", fmt::format("m{}", i)}});
      if (discord.posts().wait(channel, i / kChats + 1).size() < static_cast<std::size_t>(i / kChats + 1)) {
        std::fprintf(stderr, "Discord message %d was not answered\n", i);
        return 1;
      }
      times.push_back(ms_since(start));
    }
    report("Discord", times, model, first_call);
    gateway_stop(*t.core, "discord");
    (void)tasks_wait_idle(std::chrono::seconds(10));
  }

  {
    FakeDiscord discord(pki);
    discord.set_hello({{"heartbeat_interval", 500}});
    endpoint_override("discord", discord.rest_url());
    endpoint_override("discord-gateway", discord.gateway_url());
    if (!gateway_start(t.core, "discord") || !discord.wait_identified(1)) {
      std::fprintf(stderr, "the Discord bot did not connect\n");
      return 1;
    }
    std::vector<double> times;
    int answered = 0;
    const Clock::time_point all = Clock::now();
    for (int i = 0; i < kForcedReconnects; ++i) {
      const std::string channel = fmt::format("{}", 2000 + i);
      // The gateway asks for the reconnect, and the message goes out once the bot has left.
      discord.push_frame(Json{{"d", nullptr}, {"op", 7}});
      (void)discord.wait_ended(i + 1);
      const Clock::time_point start = Clock::now();
      discord.push_message(Json{{"author", {{"id", fmt::format("u{}", i % kChats)}, {"username", "user"}}},
                                {"channel_id", channel}, {"content", fmt::format("during reconnect {}", i)},
                                {"id", fmt::format("r{}", i)}});
      if (discord.posts().wait(channel, 1, std::chrono::seconds(10)).size() != 1) continue;
      ++answered;
      times.push_back(ms_since(start));
      // The next reconnect comes to a connection that has been working: resumed, and a heartbeat answered.
      (void)discord.wait_resumed(i + 1);
      (void)discord.wait_op(1, discord.connections());
    }
    std::printf("Discord resume: %d of %d messages sent during %d forced reconnects answered (goal: all), %.0f ms from "
                "sending to the answer (median), %.1f s in all; %d Identify for %d connections\n",
                answered, kForcedReconnects, kForcedReconnects, times.empty() ? 0.0 : median(times),
                ms_since(all) / 1000, [&] {
                  int identifies = 0;
                  for (const auto& [connection, frame] : discord.frames())
                    identifies += frame.is_object() && frame.value("op", -1) == 2;
                  return identifies;
                }(),
                discord.connections());
    gateway_stop(*t.core, "discord");
    (void)tasks_wait_idle(std::chrono::seconds(10));
    if (answered != kForcedReconnects) return 1;
  }

  {
    FakeSlack slack(pki);
    endpoint_override("slack", slack.api_url());
    (void)secret_store_set("slack-bot-token", FakeSlack::kBotToken);
    (void)secret_store_set("slack-app-token", FakeSlack::kAppToken);
    if (!gateway_start(t.core, "slack")) return 1;
    const std::size_t first_call = model.call_count();
    std::vector<double> times;
    for (int i = 0; i < kMessages; ++i) {
      const std::string channel = fmt::format("D{}", i % kChats);
      const Clock::time_point start = Clock::now();
      slack.push_event_after_ping(Json{{"channel", channel}, {"channel_type", "im"}, {"text", fmt::format("message {}", i)},
                                       {"ts", fmt::format("{}.1", i)}, {"type", "message"}, {"user", fmt::format("U{}", i % kChats)}},
                                  fmt::format("Ev{}", i));
      if (slack.posts().wait(channel, i / kChats + 1).size() < static_cast<std::size_t>(i / kChats + 1)) {
        std::fprintf(stderr, "Slack message %d was not answered\n", i);
        return 1;
      }
      times.push_back(ms_since(start));
    }
    report("Slack", times, model, first_call);
    std::vector<double> acks, pings;
    for (const FakeSlack::Timing& timing : slack.timings()) {
      acks.push_back(timing.ack_ms);
      pings.push_back(timing.ping_ms);
    }
    const double ack = median(acks), ping = median(pings);
    std::printf("Slack: envelope to acknowledgement %.3f ms (median of %d) beside a ping's round trip on the same connection %.3f ms: %.2fx (goal <= 2x)\n",
                ack, static_cast<int>(acks.size()), ping, ping > 0 ? ack / ping : 0.0);
    gateway_stop(*t.core, "slack");
    (void)tasks_wait_idle(std::chrono::seconds(10));
  }
  secret_store_delete("discord-bot-token");
  secret_store_delete("slack-bot-token");
  secret_store_delete("slack-app-token");
  return 0;
}
