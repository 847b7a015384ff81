#include "gateway/email_account.h"

#include <fmt/format.h>

#include "mail/imap_client.h"
#include "mail/smtp_client.h"
#include "storage/secret_origin.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
// Signs in to both servers; the first failure's sentence.
std::expected<void, std::string> sign_in_test(const EmailServerConfig& server, std::string_view password) {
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

Result<std::string> email_set_account_async(AppCore& core, const EmailServerConfig& given, std::string_view pasted) {
  auto server = email_account_validate(given);
  if (!server) return fail("VALIDATION_ERROR", server.error(), 400);
  const std::string password = email_password_normalize(pasted);
  if (password.empty() || password.size() > kEmailPasswordMaxBytes)
    return fail("VALIDATION_ERROR", "Paste the app password", 400);
  if (auto signed_in = sign_in_test(*server, password); !signed_in)
    return fail("EMAIL_SIGN_IN_FAILED", signed_in.error(), 400);
  if (!secret_store_set("email-password", password) ||
      !secret_store_origin_set("email-password", email_servers_origin(*server)))
    return fail("KEYCHAIN_UNAVAILABLE", "Could not save to the system credential store", 500);
  AppConfig config = TRY(config_load(*core.db));
  config.email_server = *server;
  TRY(config_save(*core.db, config));
  return server->address;
}
