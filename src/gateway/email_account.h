// Connecting the e-mail bot to a mailbox: the body of the email_set_account command.
#pragma once

#include <string>
#include <string_view>

#include "app/app_core.h"
#include "platform/result.h"
#include "storage/app_config.h"

inline constexpr std::size_t kEmailPasswordMaxBytes = 512;

// Whether the mailbox's servers were chosen for its address: refused ("VALIDATION_ERROR" 400) when its IMAP
// or SMTP server is one of the mail providers' the set-up steps offer and the address is not that
// provider's own, unless the record names the sign-in name (which the steps write out when the user picks
// that provider for such an address). A password never leaves for a provider's servers by default. Takes
// the record as email_account_validate cleaned it.
[[nodiscard]] Result<void> email_servers_chosen(const EmailServerConfig& server);

// Checks and normalises the settings, proves them by signing in to the IMAP and the SMTP server, stores
// the password in the secret store and saves the settings; answers the normalised address. Neither
// starts nor restarts the e-mail bot.
[[nodiscard]] Result<std::string> email_set_account_async(AppCore& core, const EmailServerConfig& server,
                                                          std::string_view password);
