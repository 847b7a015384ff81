// A stored key goes only to the origin it was saved for.
//
// The settings document says where a key is sent (the OpenAI-compatible address, the mail server, an MCP
// server's address), and any program of the user can rewrite it, the agent's own shell commands included.
// So the origin a key may go to is kept in the keyring beside the key, which those commands cannot reach,
// and set only when the user saves the key or the address through the interface's own commands. A send
// to any other origin is refused before anything leaves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/app_config.h"

// "scheme://host:port" of an address, the port always written (the scheme's default when none is given);
// none when the address cannot be parsed or has no host.
std::optional<std::string> web_origin(std::string_view url);

// Records that the secret `name` may be sent to the origin of `url`. False when the address has no origin
// or the keyring refused the write.
bool secret_origin_bind(std::string_view name, std::string_view url);

// Whether the secret `name` may be sent to `url`: the text is written exactly as the parser serialises it,
// without a user name or password (so every reader takes it for one server; an address without a path may
// leave out the final "/"), and its origin is the one kept for the name, or nothing was
// ever kept and it is the origin of `default_url` (the address the key is made for, where a key stored
// before origins were kept belongs). Otherwise an error that names both origins and tells the user to
// confirm the address in Settings; `what` names the address for the user ("The OpenAI-compatible address").
[[nodiscard]] Result<void> secret_origin_check(std::string_view name, std::string_view url,
                                               std::string_view default_url, std::string_view what);

// The stored secret `name` for a send to `url`: none when nothing is stored, the secret when the origin
// check above lets it go there, else that check's error.
[[nodiscard]] Result<std::optional<std::string>> secret_for_address(std::string_view name, std::string_view url,
                                                                   std::string_view default_url, std::string_view what);

// A secret the maker's service issued (the account's refresh token, the connector's tokens), for a send to
// the service at `base_url`: secret_for_address with the service's own address as the default. None when
// nothing is stored or it was issued by another service address, so that a start against another
// address asks for a new sign-in instead of sending it there.
std::optional<std::string> service_secret_for(std::string_view name, std::string_view base_url);

// The bearer token of an MCP server over HTTP for a send to the server's address: secret_for_address with
// the token saved for that server, which has no address of its own to fall back on.
[[nodiscard]] Result<std::optional<std::string>> mcp_server_token(const McpServerConfig& server);

// An MCP server over HTTP as it is reached, and as it is handed to the command-line engines: the address is
// the parser's serialisation of the saved one (the saved text when that does not parse, for the reader to
// refuse), and the token is there only when mcp_server_token lets it go to that address.
struct McpServerReach {
  std::string url;
  std::optional<std::string> token;
};
McpServerReach mcp_server_reach(const McpServerConfig& server);

// The mailbox password goes to the IMAP and the SMTP server of the settings: both, with their ports, kept
// as one text in place of an origin.
std::string email_servers_origin(const EmailServerConfig& server);
// Whether the mailbox password may go to these servers: they are the ones it was saved with.
[[nodiscard]] Result<void> email_servers_check(const EmailServerConfig& server);

// Keys stored before origins were kept have none: each is bound, once, to the address the settings give it
// now (the address it has been going to all along), so an upgrade asks nobody to enter a key again. A key
// that has an origin keeps it; the agent's commands cannot remove one, so this never rebinds a key.
void secret_origins_adopt(const AppConfig& config);
