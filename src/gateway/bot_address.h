// Whether a chat message is addressed to another bot, for the bots that share a group or channel with
// others.
#pragma once

#include <string>
#include <string_view>

#include "gateway/chat_commands.h"
#include "platform/text.h"

// True for a chat command whose word names a bot ("/stop@name") other than `bot_name` (compared without
// case; a leading "@" of either is ignored). A command without a name, and text that is no command, name
// nobody else. With no name of its own known, a bot takes no named command as its own.
inline bool bot_command_for_another(std::string_view text, std::string_view bot_name) {
  auto command = bot_command_parse(text);
  if (!command) return false;
  std::string_view named = command->bot;
  while (named.starts_with('@')) named.remove_prefix(1);
  while (bot_name.starts_with('@')) bot_name.remove_prefix(1);
  if (named.empty()) return false;
  return bot_name.empty() || to_lower_unicode(named) != to_lower_unicode(bot_name);
}
