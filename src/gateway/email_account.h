// Connecting the e-mail bot to a mailbox: the body of the email_set_account command.
#pragma once

#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/result.h"
#include "storage/app_config.h"

inline constexpr std::size_t kEmailPasswordMaxBytes = 512;

// Checks and normalises the settings, proves them by signing in to the IMAP and the SMTP server, stores
// the password in the secret store and saves the settings; answers the normalised address. Neither
// starts nor restarts the e-mail bot.
[[nodiscard]] Result<std::string> email_set_account_async(AppCore& core, const EmailServerConfig& server,
                                                          std::string_view password);
