/*
 * Connects a mailbox in a fixed order, where the first failure ends the command. The record is
 * cleaned, its servers are compared with a table of known providers, and only then is the password
 * used to sign in to IMAP and SMTP. After both accept it, the password and the servers it belongs
 * to go to the secret store, and the settings are saved last.
 */
#include "gateway/email_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "mail/imap_client.h"
#include "mail/smtp_client.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
// The mail providers of the set-up steps: their servers, and the domains of their own addresses (a domain
// whose first label is `first_label`, with any ending, or one of `domains`).
struct MailProvider {
  std::string_view name;
  std::string_view imap_host;
  std::string_view smtp_host;
  std::string_view first_label;
  std::array<std::string_view, 3> domains;
};

constexpr MailProvider kMailProviders[] = {
    {"Gmail", "imap.gmail.com", "smtp.gmail.com", "", {"gmail.com", "googlemail.com", ""}},
    {"iCloud Mail", "imap.mail.me.com", "smtp.mail.me.com", "", {"icloud.com", "me.com", "mac.com"}},
    {"Yahoo Mail", "imap.mail.yahoo.com", "smtp.mail.yahoo.com", "yahoo", {"ymail.com", "", ""}},
    {"Fastmail", "imap.fastmail.com", "smtp.fastmail.com", "fastmail", {"", "", ""}},
};

bool provider_owns(const MailProvider& provider, std::string_view domain) {
  // Refused before the comparisons, so the answer for an address without a domain does not depend
  // on what the table holds.
  if (domain.empty()) return false;
  // The label ends at the first dot: "yahoo.co.uk" gives "yahoo" and matches, "mail.yahoo.com"
  // gives "mail" and does not. Comparison is exact, so the domain must already be normalised.
  if (!provider.first_label.empty() && domain.substr(0, domain.find('.')) == provider.first_label) return true;
  return std::ranges::find(provider.domains, domain) != provider.domains.end();
}

// Signs in to both servers; the first failure's sentence.
std::expected<void, std::string> sign_in_test(const EmailServerConfig& server, std::string_view password) {
  // IMAP goes first and its errors are passed on as they are; SMTP errors get a "Sending: "
  // prefix, which shows which half failed.
  auto session = imap_greeting_read(server);
  if (!session) return std::unexpected(std::move(session).error());
  if (auto login = imap_login(*session, mail_sign_in_name(server), password); !login) return login;
  if (auto selected = imap_inbox_select(*session); !selected) return std::unexpected(std::move(selected).error());
  (void)imap_command(*session, "LOGOUT");
  auto smtp = smtp_session_open(server, password);
  if (!smtp) return std::unexpected(fmt::format("Sending: {}", smtp.error()));
  (void)smtp_command(*smtp, "QUIT", {221});
  return {};
}
}  // namespace

Result<void> email_servers_chosen(const EmailServerConfig& server) {
  if (!server.username.empty()) return {};
  const std::string_view address = server.address;
  // Without an '@', rfind gives npos, and npos + 1 wraps to 0, so the whole address is taken as
  // the domain.
  const std::string_view domain = address.substr(address.rfind('@') + 1);
  for (const MailProvider& provider : kMailProviders) {
    const bool its_servers = server.imap_host == provider.imap_host || server.smtp_host == provider.smtp_host;
    if (its_servers && !provider_owns(provider, domain))
      return fail("VALIDATION_ERROR",
                  fmt::format("{} is not a {} address, so its password is not sent to {}'s servers. Choose the "
                              "mailbox's own provider, or enter its mail servers.",
                              server.address, provider.name, provider.name),
                  400);
  }
  return {};
}

Result<std::string> email_set_account_async(AppCore& core, const EmailServerConfig& given, std::string_view pasted) {
  auto server = email_account_validate(given);
  if (!server) return fail("VALIDATION_ERROR", server.error(), 400);
  // Has to stay ahead of sign_in_test, which is the first step to send the password anywhere.
  TRY(email_servers_chosen(*server));
  const std::string password = email_password_normalize(pasted);
  // Measured after normalising, so a paste that is reduced to nothing counts as empty; 512 bytes
  // pass and 513 do not.
  if (password.empty() || password.size() > kEmailPasswordMaxBytes)
    return fail("VALIDATION_ERROR", "Paste the app password", 400);
  if (auto signed_in = sign_in_test(*server, password); !signed_in)
    return fail("EMAIL_SIGN_IN_FAILED", signed_in.error(), 400);
  // The origin ties the password to these servers, and the bot checks it before signing in. It is
  // written only once the password itself is stored.
  if (!secret_store_set("email-password", password) ||
      !secret_store_origin_set("email-password", email_servers_origin(*server)))
    return fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
  // The whole configuration is loaded and just the mail server replaced, so the other settings
  // survive the save.
  AppConfig config = TRY(config_load(*core.db));
  config.email_server = *server;
  TRY(config_save(*core.db, config));
  return server->address;
}
