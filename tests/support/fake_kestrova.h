// FakeKestrova: the maker's web service on 127.0.0.1, for tests and (through fake_kestrova_main) for the
// harness and window scripts. It speaks the real wire format of what the application uses:
//   sign-in        POST /auth/login, /auth/refresh, /auth/logout; GET /users/me
//   provider       GET /auth/desktop/{google,apple} redirects to the loopback callback with a code;
//                  POST /auth/desktop/token exchanges it (PKCE checked)
//   credits        GET /api/agent/account; POST /api/agent/gateway/charge (402 once the credits are gone);
//                  POST /api/agent/messages (a one-line model answer)
//   gallery        GET /api/skills/ and /api/skills/{slug}
//   connector      GET /.well-known/oauth-authorization-server; POST /oauth/register; GET /oauth/authorize
//                  redirects with a code, only a registered client and only to an address it registered
//                  (a loopback address with any port); POST /oauth/token (code and refresh grants, each
//                  checked against the client it was issued to); POST /oauth/revoke; POST /mcp (only a
//                  connector token as bearer: initialize, tools/list, tools/call)
//   cloud          GET /api/agent/cloud, /api/agent/cloud/logs; POST .../portal, .../checkout, .../power,
//                  .../bots/check, .../bundle/init, .../bundle/complete, .../bundle/export; PUT .../bots;
//                  GET .../bundle/export/latest (the instance's export: the last completed upload with its
//                  key, unless a test set another; 404 while the instance has none). A completion takes
//                  only an upload id that the start handed out and not yet completed, and a key of 64
//                  hexadecimal digits; a repeat of a completion it took (same upload and key) answers
//                  as the first did and changes nothing, as the real service does.
// Tokens are "acc-N" and "ref-N"; a test may refuse or expire them through the knobs below.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/json.h"
#include "support/fake_http_server.h"

class FakeKestrova {
 public:
  FakeKestrova();

  std::string base_url() const { return server.base_url(); }
  int count(std::string_view method, std::string_view path) const;

  // Knobs, read on every request.
  struct Knobs {
    std::string email = "ada@example.com";
    std::string password = "correct horse";
    std::string name = "Ada";
    int credits = 100;
    bool refuse_refresh = false;      // /auth/refresh answers 401
    bool registration = true;         // the metadata lists a registration endpoint
    std::string authorize_endpoint;   // overrides the metadata's authorization endpoint when not empty
    std::string provider_error;       // the desktop page redirects with this error instead of a code
    int connector_expires_in = 3600;  // expires_in of connector tokens
    int mcp_status = 0;               // when not 0, /mcp answers this status
    // The hosted instance.
    std::string storage_url;          // the storage origin upload and export addresses are handed out on
    std::string upload_url;           // when not empty, the upload address handed out instead
    std::string export_url;           // when not empty, the latest export's address instead of the last upload
    std::string export_key;           // when not empty, the latest export's key text instead of the upload's
    int bot_check_status = 0;         // when not 0, the bot check answers this status
    int complete_status = 0;          // when not 0, a completion answers this status and takes no effect
    int complete_answers_lost = 0;    // this many completions take effect but answer 504, as a proxy whose
                                      // wait for the answer ran out
    int place_answers_lost = 0;       // this many placements of one bot take effect but answer 504
    bool complete_hold = false;       // a completion takes effect, then its answer waits while this is set
                                      // (at most 20 s), as a proxy holding it
    std::string page_url = "https://pay.example.test/session";  // the portal and checkout address
  };
  // The hosted instance as the status answer shows it (null members when there is none).
  struct Cloud {
    bool subscribed = false;
    std::string state = "running";
    bool running = true;
    std::string desired_power = "on";
    bool has_export = false;
    Json bots = Json::array();  // {platform, fingerprint, location}
    Json ops = Json::array();   // {id, status, error}
    std::string last_upload;    // path on the storage of the last upload
    std::string last_key;       // the key text the last completion carried
    Json last_complete;         // the body of the last completion
    int log_lines = 0;
  };
  Cloud cloud() const;
  void set_cloud(const Cloud& cloud);
  Knobs knobs() const;
  void set(const Knobs& knobs);
  // Makes every access token issued so far (service and connector) invalid.
  void expire_access_tokens();

  FakeHttpServer server;

 private:
  std::string issue(const char* prefix);
  bool access_valid(const httplib::Request& req);
  void routes_account();
  void routes_connector();
  void routes_cloud();
  std::string op_done();  // records a finished operation; its id

  mutable std::mutex mu_;
  Knobs knobs_;
  Cloud cloud_;
  int next_ = 0;
  std::string issue_connector(const std::string& client_id);  // a connector access token; its refresh token
  bool connector_access_valid(const httplib::Request& req);

  std::set<std::string> access_;                    // valid service access tokens
  std::set<std::string> refresh_;                   // valid service refresh tokens
  std::map<std::string, std::string> challenges_;   // code -> PKCE challenge
  // The connector's authorization server: registered clients with their redirect addresses, the codes
  // it issued (client and redirect address), and its tokens, kept apart from the service's.
  std::map<std::string, std::vector<std::string>> clients_;
  std::map<std::string, std::pair<std::string, std::string>> code_clients_;
  std::set<std::string> connector_access_;
  std::map<std::string, std::string> connector_refresh_;  // refresh token -> client id
  std::set<std::string> uploads_;                   // upload ids handed out and not yet completed
  std::map<std::string, std::pair<std::string, Json>> completed_;  // upload id -> key and answer given
};
