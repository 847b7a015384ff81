// The client of the maker's service and the hosted connector's state, as the setup step creates them:
// signed out, nothing pending. Sign-in, requests and the connector fill them (src/cloud/).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/locked.h"

// The signed-in account.
struct User {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> profile_image_thumbnail;
};

// The sign-in state; memory only. Signed out: all absent. Restored, not yet renewed: a refresh token
// without an access token. Signed in: all present.
struct AuthSession {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<User> user;
};

struct RemoteClient {
  RemoteClient(std::string base, HttpClient client) : base_url(std::move(base)), http(std::move(client)) {}

  std::string base_url;                    // no trailing "/"
  std::optional<std::string> cloud_token;  // a cloud instance's own token; never set on the desktop
  HttpClient http;                         // client A
  // Held only to copy or replace the session, except across a token renewal, so renewals never overlap.
  Locked<AuthSession> session;
  // The cancel of a pending browser sign-in; a newer sign-in or the cancel command fires it.
  Locked<std::optional<Cancel>> pending_callback;
};

// The connector's cached tool list: one entry for the whole process. `tools` is a JSON array of
// {"name", "description", "inputSchema"} objects; absent until a listing succeeded.
struct ConnectorToolsCache {
  std::int64_t fetched_at = 0;
  std::optional<Json> tools;
};

struct ConnectorState {
  ConnectorState(std::string base, HttpClient client) : base_url(std::move(base)), http(std::move(client)) {}

  std::string base_url;  // a copy of the service's; the MCP endpoint is base_url + "/mcp"
  HttpClient http;       // client B
  Locked<ConnectorToolsCache> tools;
  // Held across a whole token refresh, and by revocation and by a new connection while they change the
  // stored tokens, so that a refresh never writes back tokens that were revoked or replaced meanwhile.
  std::mutex refresh_lock;
  Locked<std::optional<Cancel>> pending_callback;
};
