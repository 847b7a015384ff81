/*
 * Plays a service with account sign-in, credits, a skill gallery and an OAuth-protected tool
 * connector, by registering routes on a FakeHttpServer. Sign-in and token routes put the tokens
 * they issue into sets and maps, and the routes that need authorization look the presented token
 * up there. Both browser flows store a challenge under a one-time code, which the matching token
 * route checks against the verifier and then removes. Handlers run on serving threads while a test
 * changes the knobs, so mu_ guards this state. The issuing helpers and knobs() lock mu_
 * themselves, so handlers leave their own locked block before calling them.
 */
#include "support/fake_kestrova.h"

#include <openssl/sha.h>

#include <regex>

#include "platform/json.h"
#include "platform/json_fields.h"
#include "platform/random.h"
#include "platform/url.h"

namespace {
void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_dump(body), "application/json");
}

// The S256 transform of PKCE: the base64url form of the verifier's 32-byte SHA-256 digest. A token
// route recomputes it from code_verifier and compares it with the code_challenge stored when the
// code was issued.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode({digest, sizeof digest});
}

// An address that already has a query is extended, not given a second one: "/cb" gets "?code=...",
// while "/cb?x=1" gets "&code=...".
std::string redirect_with(const std::string& redirect, const FormPairs& pairs) {
  return redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + form_encode(pairs);
}

// Whether an authorization request's redirect address is one the client registered. A registered
// loopback address matches with any port, as a native client's listener gets a new one every time.
bool redirect_registered(const std::vector<std::string>& registered, const std::string& redirect) {
  static const std::regex loopback(R"(^(http://(?:127\.0\.0\.1|\[::1\]))(?::[0-9]{1,5})?(/[^?#]*)$)");
  std::smatch given;
  const bool given_loopback = std::regex_match(redirect, given, loopback);
  for (const std::string& r : registered) {
    if (r == redirect) return true;
    std::smatch known;
    if (given_loopback && std::regex_match(r, known, loopback) && known[1] == given[1] && known[2] == given[2])
      return true;
  }
  return false;
}

Json gallery_item(const std::string& slug) {
  return Json{{"id", "id-" + slug},
              {"slug", slug},
              {"name", slug},
              {"tagline", "A gallery skill called " + slug},
              {"iconUrl", nullptr},
              {"entryCount", 1},
              {"installCount", 1500},
              {"source", {{"owner", "kestrova"}, {"repo", "skills"}, {"stars", 12000}}},
              {"author", {{"name", "Kestrova"}, {"handle", "kestrova"}}}};
}

// Extends the list item, so the fields shown in the gallery list and in the detail agree for the
// same slug.
Json gallery_detail(const std::string& slug) {
  Json out = gallery_item(slug);
  out["description"] = "Everything about " + slug;
  out["entries"] = Json::array({Json{{"name", slug},
                                     {"description", "A gallery skill called " + slug},
                                     {"body", "Do " + slug + " well."},
                                     {"hasScripts", false},
                                     {"files", Json::array()}}});
  return out;
}

// The names listed here are the ones the tools/call branch of the /mcp route recognizes; a tool
// added to one place needs the other too.
Json mcp_tools() {
  return Json::array({Json{{"name", "tessal_generate_image"},
                           {"description", "Generate an image from a prompt"},
                           {"inputSchema", {{"type", "object"}, {"properties", {{"prompt", {{"type", "string"}}}}}}}},
                      Json{{"name", "tessal_get_generation"},
                           {"description", "Get a generation's state"},
                           {"inputSchema", {{"type", "object"}}}}});
}
}  // namespace

FakeKestrova::FakeKestrova() {
  routes_account();
  routes_connector();
  routes_cloud();
}

// Compares the path without its query and counts requests as they arrived, including those that
// were refused.
int FakeKestrova::count(std::string_view method, std::string_view path) const {
  int n = 0;
  for (const RecordedRequest& r : server.requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

// Returns a copy, so a handler works with one consistent set of knobs even if a test calls set()
// meanwhile.
FakeKestrova::Knobs FakeKestrova::knobs() const {
  std::lock_guard hold(mu_);
  return knobs_;
}

// Replaces the whole set, including the credits that charges have already lowered. To change one
// knob, start from knobs().
void FakeKestrova::set(const Knobs& knobs) {
  std::lock_guard hold(mu_);
  knobs_ = knobs;
}

// Refresh tokens are kept, so a client meets a 401 and can then renew its access.
void FakeKestrova::expire_access_tokens() {
  std::lock_guard hold(mu_);
  access_.clear();
  connector_access_.clear();
}

// The first letter of the prefix picks the set, so a prefix for access tokens must begin with 'a'.
// The counter is shared by the kinds of token, which keeps them distinct: with next_ at 0, a
// sign-in yields "acc-1" and "ref-2".
std::string FakeKestrova::issue(const char* prefix) {
  std::lock_guard hold(mu_);
  std::string token = std::string(prefix) + std::to_string(++next_);
  (prefix[0] == 'a' ? access_ : refresh_).insert(token);
  return token;
}

bool FakeKestrova::access_valid(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  std::lock_guard hold(mu_);
  // 7 is the length of "Bearer ". A request without the header yields an empty string, which fails
  // the prefix test before substr is reached.
  return auth.starts_with("Bearer ") && access_.contains(auth.substr(7));
}

// Returns the finished JSON body of a token answer. The refresh token is stored with its client,
// so that /oauth/token can refuse it to another one. expires_in is merely reported:
// connector_access_valid() looks at membership in the set, not at age.
std::string FakeKestrova::issue_connector(const std::string& client_id) {
  std::lock_guard hold(mu_);
  const std::string access = "cacc-" + std::to_string(++next_);
  const std::string refresh = "cref-" + std::to_string(++next_);
  connector_access_.insert(access);
  connector_refresh_[refresh] = client_id;
  return json_dump(Json{{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"},
                        {"expires_in", knobs_.connector_expires_in}});
}

bool FakeKestrova::connector_access_valid(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  std::lock_guard hold(mu_);
  return auth.starts_with("Bearer ") && connector_access_.contains(auth.substr(7));
}

void FakeKestrova::routes_account() {
  // The handlers outlive this function, so they capture these helper lambdas by value; a reference
  // would dangle once it returns.
  auto user = [this] {
    Knobs k = knobs();
    return Json{{"id", "user-1"}, {"email", k.email}, {"name", k.name}, {"profileImageThumbnail", nullptr}};
  };
  auto sign_in = [this, user](httplib::Response& res) {
    json_reply(res, 200, Json{{"accessToken", issue("acc-")}, {"refreshToken", issue("ref-")}, {"user", user()}});
  };
  server.route("POST", "/auth/login", [this, sign_in](const httplib::Request& req, httplib::Response& res) {
    // A body that does not parse becomes a null Json and goes through the same credential check.
    const Json body = json_parse(req.body).value_or(Json());
    Knobs k = knobs();
    if (json_str_arg(body, "email") != k.email || json_str_arg(body, "password") != k.password)
      return json_reply(res, 401, Json{{"error", {{"code", "INVALID_CREDENTIALS"}, {"message", "Wrong password"}}}});
    sign_in(res);
  });
  server.route("POST", "/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string token = json_str_arg(json_parse(req.body).value_or(Json()), "refreshToken");
    bool known = false;
    {
      // refuse_refresh turns away even a known token. The block ends before issue() is called
      // below, because issue() locks mu_ too.
      std::lock_guard hold(mu_);
      known = refresh_.contains(token) && !knobs_.refuse_refresh;
    }
    if (!known) return json_reply(res, 401, Json{{"message", "Refresh token refused"}});
    // Just a new access token is returned; the client goes on using the refresh token it has.
    json_reply(res, 200, Json{{"accessToken", issue("acc-")}});
  });
  server.route("POST", "/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(mu_);
    // Erasing a token that is not in the set does nothing, so logging out twice also gives 204.
    refresh_.erase(json_str_arg(json_parse(req.body).value_or(Json()), "refreshToken"));
    res.status = 204;
  });
  server.route("GET", "/auth/desktop/(google|apple)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    // The trailing colon means the address must name a port, as a listener on the loopback
    // interface does.
    if (!redirect.starts_with("http://127.0.0.1:")) return json_reply(res, 400, Json{{"message", "Bad redirect"}});
    Knobs k = knobs();
    // With this knob set, the browser is sent back with an error and the caller's state, and no
    // code is issued.
    if (!k.provider_error.empty())
      return res.set_redirect(redirect_with(redirect, {{"error", k.provider_error}, {"state", state}}));
    const std::string code = issue("code-");
    {
      std::lock_guard hold(mu_);
      // The challenge is stored before the redirect goes out, so the client cannot present the
      // code before its entry exists.
      challenges_[code] = req.get_param_value("code_challenge");
    }
    res.set_redirect(redirect_with(redirect, {{"code", code}, {"state", state}}));
  });
  server.route("POST", "/auth/desktop/token", [this, sign_in](const httplib::Request& req, httplib::Response& res) {
    const Json body = json_parse(req.body).value_or(Json());
    bool ok = false;
    {
      std::lock_guard hold(mu_);
      auto it = challenges_.find(json_str_arg(body, "code"));
      ok = it != challenges_.end() && it->second == s256(json_str_arg(body, "code_verifier"));
      // The code is removed whether or not the verifier matched, so a second try with the same
      // code gets a 400.
      if (it != challenges_.end()) challenges_.erase(it);
    }
    if (!ok) return json_reply(res, 400, Json{{"error", {{"code", "INVALID_CODE"}, {"message", "Code refused"}}}});
    sign_in(res);
  });
  server.route("GET", "/users/me", [this, user](const httplib::Request& req, httplib::Response& res) {
    if (!access_valid(req)) return json_reply(res, 401, Json{{"message", "Unauthorized"}});
    json_reply(res, 200, Json{{"user", user()}});
  });
  server.route("GET", "/api/agent/account", [this](const httplib::Request& req, httplib::Response& res) {
    if (!access_valid(req)) return json_reply(res, 401, Json{{"message", "Unauthorized"}});
    // Remaining credits are reported in thousandths: with the knob at 5 this gives 5000, and one
    // charge brings it to 4000. The charge route reports whole credits.
    json_reply(res, 200, Json{{"credits", {{"remaining", knobs().credits * 1000}}}, {"gatewayHookTokens", 0}, {"plan", "free"}});
  });
  server.route("POST", "/api/agent/gateway/charge", [this](const httplib::Request& req, httplib::Response& res) {
    if (!access_valid(req)) return json_reply(res, 401, Json{{"message", "Unauthorized"}});
    // The test and the decrement share one hold of the lock, so two charges at once cannot both
    // take the last credit. From 1 credit, the first gets 200 with credits 0 and the next gets
    // 402.
    std::lock_guard hold(mu_);
    if (knobs_.credits <= 0)
      return json_reply(res, 402, Json{{"error", {{"code", "INSUFFICIENT_CREDITS"}, {"message", "Not enough credits"}}}});
    --knobs_.credits;
    json_reply(res, 200, Json{{"ok", true}, {"credits", knobs_.credits}});
  });
  server.route("POST", "/api/agent/messages", [this](const httplib::Request& req, httplib::Response& res) {
    if (!access_valid(req)) return json_reply(res, 401, Json{{"message", "Unauthorized"}});
    // The answer is the same whatever the request body holds.
    json_reply(res, 200,
               Json{{"id", "msg-1"}, {"type", "message"}, {"role", "assistant"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", "Hello from Kestrova"}}})},
                    {"stop_reason", "end_turn"},
                    {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}},
                    {"kestrova", {{"creditsCharged", 1}}}});
  });
  server.route("GET", "/api/skills/", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, 200, Json{{"items", Json::array({gallery_item("essay-writer"), gallery_item("slide-maker")})},
                              {"nextCursor", nullptr}});
  });
  // The pattern must match the whole path and needs at least one character after the slash, so it
  // does not shadow the list route above.
  server.route("GET", "/api/skills/([a-z0-9-]+)", [](const httplib::Request& req, httplib::Response& res) {
    // Drops the 12 characters of the prefix: "/api/skills/essay-writer" leaves "essay-writer".
    // Slugs other than "missing" get a detail, even ones the list does not show.
    const std::string slug = req.path.substr(std::string_view("/api/skills/").size());
    if (slug == "missing") return json_reply(res, 404, Json{{"error", {{"code", "NOT_FOUND"}, {"message", "No such skill"}}}});
    json_reply(res, 200, gallery_detail(slug));
  });
}

void FakeKestrova::routes_connector() {
  server.route("GET", "/\\.well-known/oauth-authorization-server", [this](const httplib::Request&, httplib::Response& res) {
    // The document is built for each request, so a change of knobs shows at the next fetch. A set
    // authorize_endpoint replaces the default address, and without registration the endpoint is
    // left out of the document.
    Knobs k = knobs();
    const std::string base = base_url();
    Json meta = {{"issuer", base},
                 {"authorization_endpoint", k.authorize_endpoint.empty() ? base + "/oauth/authorize" : k.authorize_endpoint},
                 {"token_endpoint", base + "/oauth/token"},
                 {"revocation_endpoint", base + "/oauth/revoke"}};
    if (k.registration) meta["registration_endpoint"] = base + "/oauth/register";
    json_reply(res, 200, meta);
  });
  server.route("POST", "/oauth/register", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = json_parse(req.body).value_or(Json());
    std::vector<std::string> redirects;
    // operator[] on a const Json needs the key to exist, so the object and contains tests must
    // come first. Entries that are not strings are skipped, and if none remain the registration is
    // refused.
    if (body.is_object() && body.contains("redirect_uris") && body["redirect_uris"].is_array())
      for (const Json& uri : body["redirect_uris"])
        if (uri.is_string()) redirects.push_back(uri.get<std::string>());
    if (redirects.empty())
      return json_reply(res, 400, Json{{"error", "invalid_redirect_uri"}, {"error_description", "redirect_uris required"}});
    const std::string client = issue("client-");
    {
      std::lock_guard hold(mu_);
      clients_[client] = redirects;
    }
    json_reply(res, 201, Json{{"client_id", client}, {"redirect_uris", redirects}});
  });
  // An unknown client or an address it did not register is answered here, never redirected to.
  server.route("GET", "/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string client = req.get_param_value("client_id");
    const std::string redirect = req.get_param_value("redirect_uri");
    {
      std::lock_guard hold(mu_);
      auto it = clients_.find(client);
      if (it == clients_.end())
        return json_reply(res, 400, Json{{"error", "invalid_client"}});
      if (!redirect_registered(it->second, redirect))
        return json_reply(res, 400, Json{{"error", "invalid_request"}, {"error_description", "redirect_uri not registered"}});
    }
    const std::string code = issue("code-");
    {
      std::lock_guard hold(mu_);
      challenges_[code] = req.get_param_value("code_challenge");
      // Ties the code to the client and to the exact address given, port included; /oauth/token
      // compares both.
      code_clients_[code] = {client, redirect};
    }
    res.set_redirect(redirect_with(redirect, {{"code", code}, {"state", req.get_param_value("state")}}));
  });
  server.route("POST", "/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    // httplib parses a form-encoded body into the request's parameters, which is why these are
    // read as parameters and not from req.body.
    const std::string grant = req.get_param_value("grant_type");
    const std::string client = req.get_param_value("client_id");
    bool ok = false;
    {
      std::lock_guard hold(mu_);
      if (grant == "authorization_code") {
        const std::string code = req.get_param_value("code");
        auto it = challenges_.find(code);
        auto issued = code_clients_.find(code);
        // All four must hold: a known code, a verifier that hashes to its challenge, the same
        // client and the same redirect address. Codes from /auth/desktop have no entry in
        // code_clients_, so they are refused here.
        ok = it != challenges_.end() && it->second == s256(req.get_param_value("code_verifier")) &&
             issued != code_clients_.end() && issued->second.first == client &&
             issued->second.second == req.get_param_value("redirect_uri");
        // Both entries go even when the check failed, which makes the code usable for one attempt.
        if (it != challenges_.end()) challenges_.erase(it);
        if (issued != code_clients_.end()) code_clients_.erase(issued);
      } else if (grant == "refresh_token") {
        auto it = connector_refresh_.find(req.get_param_value("refresh_token"));
        // The refresh token must come from the client it was issued to. It stays registered, and a
        // new pair is issued beside it.
        ok = it != connector_refresh_.end() && it->second == client;
      }
    }
    // A grant type other than the two above leaves ok false and ends here as well.
    if (!ok) return json_reply(res, 400, Json{{"error", "invalid_grant"}});
    res.status = 200;
    res.set_content(issue_connector(client), "application/json");
  });
  server.route("POST", "/oauth/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(mu_);
    // The caller does not say which kind of token it sends, so both collections are tried; an
    // unknown token still gets 200.
    connector_access_.erase(req.get_param_value("token"));
    connector_refresh_.erase(req.get_param_value("token"));
    res.status = 200;
  });
  server.route("POST", "/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    // A nonzero mcp_status comes before the token check, so a test can force a failure whatever
    // token the client holds.
    if (int status = knobs().mcp_status) return json_reply(res, status, Json{{"message", "refused"}});
    if (!connector_access_valid(req)) return json_reply(res, 401, Json{{"error", "invalid_token"}});
    const Json call = json_parse(req.body).value_or(Json());
    const std::string method = json_str_arg(call, "method");
    // This must precede the replies below, which read call["id"] from a const Json and so need the
    // key to be there.
    if (!call.is_object() || !call.contains("id")) {  // a notification: accepted, no answer
      res.status = 202;
      return;
    }
    Json result;
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "kestrova-fake"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", mcp_tools()}};
    } else if (method == "tools/call") {
      const Json params = call.value("params", Json::object());
      const std::string name = json_str_arg(params, "name");
      {
        // The credit is tested and taken under one lock, as in the charge route. The block ends
        // before the result is built.
        std::lock_guard hold(mu_);
        if (knobs_.credits <= 0) return json_reply(res, 402, Json{{"message", "Not enough credits"}});
        --knobs_.credits;
      }
      // A tool's result travels as JSON text inside a text item, so a client has to parse it a
      // second time to reach the url.
      std::string text = name == "tessal_generate_image"
                             ? json_dump(Json{{"generationId", "gen-1"}, {"status", "completed"},
                                              {"url", base_url() + "/files/gen-1.png"}})
                             : name == "tessal_get_generation"
                                   ? json_dump(Json{{"status", "completed"}, {"url", base_url() + "/files/gen-1.png"}})
                                   : "Unknown tool " + name;
      // An unknown tool is a normal result with isError true, while an unknown method below is a
      // JSON-RPC error; both are sent with HTTP status 200.
      result = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                {"isError", name != "tessal_generate_image" && name != "tessal_get_generation"}};
    } else {
      return json_reply(res, 200, Json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
    json_reply(res, 200, Json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", result}});
  });
  // No server-sent stream of its own: a client that asks for one is told so.
  server.route("GET", "/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
}
