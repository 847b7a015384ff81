/*
 * Decides whether a stored secret may leave for an address, by comparing that address's origin
 * with the one kept in the keyring under the same name. Sends go through secret_for_address, which
 * reads the secret and has secret_origin_check release or refuse it; the service and MCP functions
 * wrap that path with their own names and defaults. The mailbox password is compared apart, as one
 * text naming both servers. Origins are written by secret_origin_bind and, for secrets that have
 * none yet, by secret_origins_adopt, which must run before such a secret can go to a non-default
 * address.
 */
#include "storage/secret_origin.h"

#include <fmt/format.h>

#include "platform/endpoints.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "storage/secret_store.h"

std::optional<std::string> web_origin(std::string_view url) {
  const std::optional<WebUrl> parsed = web_url_parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, parsed->port_or_default());
}

namespace {
std::unexpected<CommandError> address_not_confirmed(std::string_view what, std::string_view now,
                                                    const std::optional<std::string>& kept) {
  const std::string saved_for = kept ? fmt::format("the key was saved for {}", *kept)
                                     : std::string("the key was not saved for it");
  return fail("ADDRESS_NOT_CONFIRMED",
              fmt::format("{} was changed outside Settings: it is now {}, and {}. The key was not sent. Confirm "
                          "the address in Settings: enter the key again there to send it to this address, or "
                          "set the address back.",
                          what, now, saved_for),
              409);
}

// `url` when it is written exactly as the parser serialises it (an address without a path may leave out the
// "/" its serialisation ends with), so that every reader it is handed to takes it for the same server: an
// address that carries a user name or password, or whose text another reader could take for another server
// (a backslash, a tab, a percent escape or an upper-case letter where the serialisation has none), is
// refused. The error shows the address as JSON text, so that a tab or a line break in it is seen.
Result<std::string> written_as_serialised(std::string_view url, std::string_view what, const std::optional<std::string>& kept) {
  const std::optional<WebUrl> parsed = web_url_parse(url);
  if (!parsed || parsed->host.empty())
    return fail("VALIDATION_ERROR", fmt::format("{} is not a web address: {}", what, url), 400);
  const std::string href = parsed->href();
  const bool pathless = parsed->path.size() == 1 && parsed->path[0].empty();
  const bool as_serialised = href == url || (pathless && href == std::string(url) + "/");
  if (parsed->username.empty() && parsed->password.empty() && as_serialised) return std::string(url);
  // Text that is not valid UTF-8 cannot be put into JSON as it stands, so the serialisation is
  // shown instead.
  return address_not_confirmed(what, json_dump(Json(utf8_valid(url) ? std::string(url) : href)), kept);
}
}  // namespace

bool secret_origin_bind(std::string_view name, std::string_view url) {
  const std::optional<std::string> origin = web_origin(url);
  // An address without an origin writes nothing, so an origin kept earlier stays in force.
  return origin && secret_store_origin_set(name, *origin);
}

Result<void> secret_origin_check(std::string_view name, std::string_view url, std::string_view default_url,
                                 std::string_view what) {
  const std::optional<std::string> kept = secret_store_origin_get(name);
  // Must come first: past this point the address has a host, so `origin` holds a value and can be
  // dereferenced in the refusal below.
  TRY(written_as_serialised(url, what, kept));
  const std::optional<std::string> origin = web_origin(url);
  if (kept == origin) return {};
  if (!kept && web_origin(default_url) == origin) return {};
  return address_not_confirmed(what, *origin, kept);
}

Result<std::optional<std::string>> secret_for_address(std::string_view name, std::string_view url,
                                                      std::string_view default_url, std::string_view what) {
  std::optional<std::string> secret = secret_store_get(name);
  // Checked only when a secret exists, so a missing one reads as none, not as an error, whatever
  // the address is.
  if (secret) TRY(secret_origin_check(name, url, default_url, what));
  return secret;
}

std::optional<std::string> service_secret_for(std::string_view name, std::string_view base_url) {
  auto secret = secret_for_address(name, base_url, endpoint_url("kestrova"), "The Kestrova service address");
  // A refusal is folded into none here, and its error text is dropped.
  return secret ? std::move(*secret) : std::nullopt;
}

Result<std::optional<std::string>> mcp_server_token(const McpServerConfig& server) {
  return secret_for_address(fmt::format("mcp-token:{}", server.name), server.url.value_or(""), "",
                            fmt::format("The address of the MCP server \"{}\"", server.name));
}

McpServerReach mcp_server_reach(const McpServerConfig& server) {
  const std::string saved = server.url.value_or("");
  const std::optional<WebUrl> parsed = web_url_parse(saved);
  McpServerReach reach{parsed ? parsed->href() : saved, std::nullopt};
  // A refused or missing token still leaves the address in place, so the server is then reached
  // without one.
  if (auto token = mcp_server_token(server); token && *token) reach.token = std::move(**token);
  return reach;
}

std::string email_servers_origin(const EmailServerConfig& server) {
  return fmt::format("imap://{}:{} smtp://{}:{}", to_lower_ascii(trim(server.imap_host)), server.imap_port,
                     to_lower_ascii(trim(server.smtp_host)), server.smtp_port);
}

Result<void> email_servers_check(const EmailServerConfig& server) {
  const std::string servers = email_servers_origin(server);
  const std::optional<std::string> kept = secret_store_origin_get("email-password");
  // There is no default to fall back on: with nothing kept, the password is refused.
  if (kept == servers) return {};
  return fail("ADDRESS_NOT_CONFIRMED",
              fmt::format("The mail servers were changed outside Settings: they are now {}, {}. The password was "
                          "not sent. Sign in to the mailbox again in Settings to use them.",
                          servers, kept ? fmt::format("and the password was saved for {}", *kept)
                                        : std::string("and the password was not saved for them")),
              409);
}

void secret_origins_adopt(const AppConfig& config) {
  auto adopt = [](std::string_view name, const std::optional<std::string>& origin) {
    // A name without a stored secret is skipped, so a key saved later is not already tied to
    // whatever the settings said. A failed write is ignored and leaves no origin, so the next call
    // tries again.
    if (origin && !origin->empty() && secret_store_has(name) && !secret_store_origin_get(name))
      (void)secret_store_origin_set(name, *origin);
  };
  adopt("openai-api-key", web_origin(config.openai.base_url));
  for (const McpServerConfig& server : config.mcp_servers)
    if (server.url) adopt(fmt::format("mcp-token:{}", server.name), web_origin(*server.url));
  // Both hosts are tested here because email_servers_origin gives a non-empty text even for blank
  // hosts, which the test inside `adopt` would let through.
  if (!config.email_server.imap_host.empty() && !config.email_server.smtp_host.empty())
    adopt("email-password", email_servers_origin(config.email_server));
}
