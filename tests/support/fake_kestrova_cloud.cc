// The fake service's hosted-instance endpoints: the instance's status, power and log, the checkout and
// portal pages, the bot placements, and the bundle hand-over and export.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/json_fields.h"
#include "support/fake_kestrova.h"

namespace {
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_dump(body), "application/json");
}
}  // namespace

// Hands out a copy made under the lock, so a handler builds its whole answer from one moment's
// state. mu_ is not recursive: code that already holds it has to read cloud_ directly.
FakeKestrova::Cloud FakeKestrova::cloud() const {
  std::lock_guard hold(mu_);
  return cloud_;
}

// Replaces the whole state, operations included. Upload ids handed out and completions already
// answered are kept elsewhere and stay as they are.
void FakeKestrova::set_cloud(const Cloud& cloud) {
  std::lock_guard hold(mu_);
  cloud_ = cloud;
}

// The id comes from the length of the list: with two operations recorded, the next is op-3. Locks
// mu_, so the caller must have released it.
std::string FakeKestrova::op_done() {
  std::lock_guard hold(mu_);
  const std::string id = fmt::format("op-{}", cloud_.ops.size() + 1);
  cloud_.ops.push_back(Json{{"id", id}, {"status", "done"}, {"error", nullptr}});
  return id;
}

void FakeKestrova::routes_cloud() {
  // Every cloud route needs a valid access token.
  auto authed = [this](auto handler) {
    // The server keeps the returned handler beyond this call, so the wrapped one is captured by
    // value. A body that doesn't parse reaches it as null.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      if (!access_valid(req)) return reply(res, 401, Json{{"error", {{"message", "Unauthorized"}}}});
      handler(req, res, json_parse(req.body).value_or(Json()));
    };
  };
  server.route("GET", "/api/agent/cloud", authed([this](const httplib::Request&, httplib::Response& res, const Json&) {
    const Cloud c = cloud();
    Json out{{"available", true},
             {"priceUsd", 19},
             {"limits", {{"memBytes", 2147483648LL}, {"diskBytes", 10737418240LL}, {"egressBytesMonth", 107374182400LL}}},
             {"bots", c.bots}};
    // Without a subscription both keys are missing from the answer. In the instance, healthy
    // follows running, and the disk, traffic, heartbeat and version values are fixed.
    if (c.subscribed) {
      out["subscription"] = Json{{"cancelAtPeriodEnd", false}, {"currentPeriodEnd", "2027-01-13T00:00:00Z"}};
      out["instance"] = Json{{"state", c.state},
                             {"running", c.running},
                             {"healthy", c.running},
                             {"desiredPower", c.desired_power},
                             {"diskBytes", 1536},
                             {"egressBytesMonth", 0},
                             {"lastHeartbeatAt", "2026-12-13T10:00:00Z"},
                             {"runtimeVersion", "1.0.0"},
                             {"graceUntil", nullptr},
                             {"hasExport", c.has_export},
                             {"ops", c.ops}};
    }
    reply(res, 200, out);
  }));
  for (const char* page : {"portal", "checkout"}) {
    const bool checkout = std::string_view(page) == "checkout";
    server.route("POST", fmt::format("/api/agent/cloud/{}", page),
                 authed([this, checkout](const httplib::Request&, httplib::Response& res, const Json&) {
                   // Asking for the checkout page already subscribes, so the next status answer
                   // shows an instance. The portal changes nothing.
                   if (checkout) {
                     std::lock_guard hold(mu_);
                     cloud_.subscribed = true;
                   }
                   reply(res, 200, Json{{"url", knobs().page_url}});
                 }));
  }
  server.route("POST", "/api/agent/cloud/power",
               authed([this](const httplib::Request&, httplib::Response& res, const Json& body) {
                 const std::string action = json_str_arg(body, "action");
                 {
                   std::lock_guard hold(mu_);
                   // Any action except stop counts as switching on. The fields change under one
                   // lock, so a status request can't catch them half changed.
                   cloud_.running = action != "stop";
                   cloud_.state = cloud_.running ? "running" : "stopped";
                   cloud_.desired_power = cloud_.running ? "on" : "off";
                   ++cloud_.log_lines;
                 }
                 reply(res, 200, Json{{"ok", true}});
               }));
  server.route("GET", "/api/agent/cloud/logs", authed([this](const httplib::Request& req, httplib::Response& res, const Json&) {
    // A missing or non-numeric parameter becomes 0, which starts at the first event. Lines are
    // only counted, not stored: with log_lines at 3, after=1 gives events 2 and 3.
    const long after = std::atol(req.get_param_value("after").c_str());
    const int lines = cloud().log_lines;
    Json out = Json::array();
    for (int seq = static_cast<int>(after) + 1; seq <= lines; ++seq)
      out.push_back(Json{{"seq", seq}, {"at", "2026-12-13T10:00:00Z"}, {"level", "info"}, {"text", fmt::format("event {}", seq)}});
    reply(res, 200, Json{{"lines", out}});
  }));
  server.route("PUT", "/api/agent/cloud/bots", authed([this](const httplib::Request&, httplib::Response& res, const Json& body) {
    {
      std::lock_guard hold(mu_);
      // A bot is identified by platform and fingerprint together. An earlier entry for the pair is
      // left out and the new one goes to the end, so placing it again moves it instead of listing
      // it twice.
      Json kept = Json::array();
      for (const Json& bot : cloud_.bots)
        if (!(bot["platform"] == body["platform"] && bot["fingerprint"] == body["fingerprint"])) kept.push_back(bot);
      kept.push_back(Json{{"platform", body["platform"]}, {"fingerprint", body["fingerprint"]}, {"location", body["location"]}});
      cloud_.bots = kept;
      // The placement is already stored here, so the client gets a 504 for a change that did
      // happen.
      if (knobs_.place_answers_lost > 0) {
        --knobs_.place_answers_lost;
        return reply(res, 504, Json{{"error", {{"message", "Gateway Timeout"}}}});
      }
    }
    reply(res, 200, Json{{"opId", op_done()}});
  }));
  server.route("POST", "/api/agent/cloud/bots/check",
               authed([this](const httplib::Request&, httplib::Response& res, const Json& body) {
                 if (int status = knobs().bot_check_status)
                   return reply(res, status, Json{{"error", {{"message", "check refused"}}}});
                 // The loop runs over a member of the returned copy, which keeps that copy alive
                 // until the loop ends. A bot not listed gets the location none, not an error.
                 for (const Json& bot : cloud().bots)
                   if (bot["platform"] == body["platform"] && bot["fingerprint"] == body["fingerprint"])
                     return reply(res, 200, Json{{"location", bot["location"]}});
                 reply(res, 200, Json{{"location", "none"}});
               }));
  server.route("POST", "/api/agent/cloud/bundle/init",
               authed([this](const httplib::Request&, httplib::Response& res, const Json&) {
                 const Knobs k = knobs();
                 std::string id;
                 {
                   std::lock_guard hold(mu_);
                   id = fmt::format("up-{}", ++next_);
                   uploads_.insert(id);
                 }
                 // An overriding address changes only where the client uploads; a completion still
                 // records /bundles/ plus the id as the export's path.
                 const std::string url = k.upload_url.empty() ? k.storage_url + "/bundles/" + id : k.upload_url;
                 reply(res, 200, Json{{"url", url}, {"uploadId", id}});
               }));
  // A completion takes effect once; a repeat of it (same upload, same key) answers what the first did,
  // so a client whose answer was lost may send it again.
  server.route("POST", "/api/agent/cloud/bundle/complete",
               authed([this](const httplib::Request&, httplib::Response& res, const Json& body) {
                 const std::string key = json_str_arg(body, "keyHex");
                 if (key.size() != 64 || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                   return reply(res, 400, Json{{"error", {{"code", "VALIDATION_ERROR"}, {"message", "Bad key"}}}});
                 const std::string upload = json_str_arg(body, "uploadId");
                 Json answer;
                 {
                   std::lock_guard hold(mu_);
                   // Tested before any state is touched, so the upload id stays open and the same
                   // completion can succeed once the knob is back at 0.
                   if (knobs_.complete_status != 0)
                     return reply(res, knobs_.complete_status, Json{{"error", {{"message", "Try again later"}}}});
                   // Finished uploads have to be looked up first: their ids have left uploads_, so
                   // the check there would answer a proper repeat with 404.
                   if (auto done = completed_.find(upload); done != completed_.end()) {
                     // Keys are compared as text, so the same digits in another letter case count
                     // as a different key.
                     if (done->second.first != key)
                       return reply(res, 409, Json{{"error", {{"code", "CONFLICT"}, {"message", "Upload already completed"}}}});
                     answer = done->second.second;
                   } else {
                     if (uploads_.erase(upload) == 0)
                       return reply(res, 404, Json{{"error", {{"code", "NOT_FOUND"}, {"message", "Unknown upload"}}}});
                     cloud_.last_upload = "/bundles/" + upload;
                     cloud_.last_key = key;
                     cloud_.last_complete = body;
                     cloud_.has_export = true;
                     for (const Json& moved : body.value("bots", Json::array()))
                       cloud_.bots.push_back(Json{{"platform", moved["platform"]},
                                                  {"fingerprint", moved["fingerprint"]},
                                                  {"location", "cloud"}});
                     // Built in place because op_done() would lock mu_ a second time.
                     const std::string op = fmt::format("op-{}", cloud_.ops.size() + 1);
                     cloud_.ops.push_back(Json{{"id", op}, {"status", "done"}, {"error", nullptr}});
                     answer = Json{{"opId", op}};
                     completed_[upload] = {key, answer};
                   }
                   // Stands after both branches, so repeats can lose their answers too. With the
                   // counter at 1, the first completion gets 504 and its repeat gets 200 with the
                   // stored answer.
                   if (knobs_.complete_answers_lost > 0) {
                     --knobs_.complete_answers_lost;
                     return reply(res, 504, Json{{"error", {{"message", "Gateway Timeout"}}}});
                   }
                 }
                 // Runs without the lock, so a test can clear the knob meanwhile. 2000 waits of 10
                 // ms make the 20 s limit, after which the answer goes out anyway.
                 for (int i = 0; i < 2000 && knobs().complete_hold; ++i)
                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 reply(res, 200, answer);
               }));
  server.route("POST", "/api/agent/cloud/bundle/export",
               authed([this](const httplib::Request&, httplib::Response& res, const Json&) {
                 reply(res, 200, Json{{"opId", op_done()}});
               }));
  server.route("GET", "/api/agent/cloud/bundle/export/latest",
               authed([this](const httplib::Request&, httplib::Response& res, const Json&) {
                 const Knobs k = knobs();
                 const Cloud c = cloud();
                 if (!c.has_export)
                   return reply(res, 404, Json{{"error", {{"code", "NOT_FOUND"}, {"message", "No export yet"}}}});
                 // Each override works on its own. Without them, a completed up-3 gives
                 // storage_url followed by /bundles/up-3, and the key text as the client sent it.
                 reply(res, 200,
                       Json{{"url", k.export_url.empty() ? k.storage_url + c.last_upload : k.export_url},
                            {"keyHex", k.export_key.empty() ? c.last_key : k.export_key}});
               }));
}
