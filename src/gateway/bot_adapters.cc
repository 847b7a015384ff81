// The table of chat platforms: the one place that lists them, in the order in which they are shown and
// started. Each adapter is defined beside its platform's own code.
#include <array>

#include "gateway/bot_adapter.h"
#include "gateway/discord_bot.h"
#include "gateway/email_bot.h"
#include "gateway/signal_bot.h"
#include "gateway/slack_bot.h"
#include "gateway/telegram_bot.h"

namespace {
constexpr std::array<const BotAdapter*, 5> kAdapters = {&kTelegramAdapter, &kDiscordAdapter, &kSlackAdapter,
                                                         &kSignalAdapter, &kEmailAdapter};
}  // namespace

std::span<const BotAdapter* const> bot_adapters() { return kAdapters; }

const BotAdapter* bot_adapter_find(std::string_view name) {
  for (const BotAdapter* adapter : kAdapters)
    if (adapter->name == name) return adapter;
  return nullptr;
}
