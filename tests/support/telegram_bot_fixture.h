// A Telegram bot of one agent ("Ada", on the OpenAI-compatible engine) against the fake Bot API and a
// scripted model, both on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agents/agents.h"
#include "platform/endpoints.h"
#include "platform/task.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"
#include "support/fake_model_server.h"
#include "support/fake_telegram.h"
#include "support/test_core.h"

struct TelegramBotFixture : ::testing::Test {
  TestCore t;
  FakeTelegram telegram;
  FakeModelServer model;
  const std::string chat = "5";
  // How long the bot's tasks may take to end once it is stopped.
  std::chrono::seconds idle_bound{10};

  // Saves the settings (with `permission_mode` when given), makes the agent, sets the token as the user
  // typed it (`token_text`, the fake's token when empty) and starts the bot.
  void telegram_bot_start(const std::string& permission_mode = "", const std::string& token_text = "") {
    endpoint_override("telegram", telegram.base_url());
    ASSERT_TRUE(agent_answering_bot(*t.core, model.openai_base_url(), &AppConfig::telegram, [&](AppConfig& config) {
      if (!permission_mode.empty()) config.permission_mode = permission_mode;
    }));
    ASSERT_TRUE(t.call("bot_set_token", {{"platform", "telegram"}, {"token", token_text.empty() ? telegram.token() : token_text}}));
    ASSERT_TRUE(t.call("bot_start", {{"platform", "telegram"}}));
  }
  void TearDown() override {
    (void)t.call("bot_stop", {{"platform", "telegram"}});
    EXPECT_TRUE(tasks_wait_idle(idle_bound));
    secret_store_delete("telegram-bot-token");
  }
};
