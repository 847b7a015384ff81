// The client of the maker's service and the hosted connector's state, as the setup step creates them:
// signed out, nothing pending. Sign-in, requests and the connector fill them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/cancel.h"
#include "platform/http_client.h"
#include "platform/locked.h"

struct User {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> profile_image_thumbnail;
};

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  User user;
};

struct RemoteClient {
  std::string base_url;
  HttpClient http;  // client A
  Locked<std::optional<AuthSession>> auth;
  Locked<std::optional<Cancel>> pending_sign_in;
};

struct ConnectorState {
  std::string base_url;
  HttpClient http;  // client B
  Locked<std::optional<std::string>> tokens;      // the connector's OAuth tokens record, as JSON text
  Locked<std::optional<std::string>> tools_cache; // the last tools list, as JSON text, with its time
  Locked<std::optional<Cancel>> pending_callback;
};
