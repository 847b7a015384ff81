// The bot commands of the Bots screen: tokens, start and stop, pairing codes, paired accounts and chats.
#pragma once

#include "desktop/command_args.h"

Outcome cmd_bot_status(const Args& args);
Outcome cmd_bot_set_token(const Args& args);
Outcome cmd_bot_clear_token(const Args& args);
Outcome cmd_bot_start(const Args& args);
Outcome cmd_bot_stop(const Args& args);
Outcome cmd_bot_pairing_code(const Args& args);
Outcome cmd_bot_allowed(const Args& args);
Outcome cmd_bot_remove_user(const Args& args);
Outcome cmd_bot_chats(const Args& args);
Outcome cmd_slack_set_tokens(const Args& args);
Outcome cmd_email_set_account(const Args& args);
