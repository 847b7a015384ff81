#include "support/fake_chat_sockets.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace {
constexpr std::chrono::milliseconds kIdleLook{50};

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_dump(body), "application/json");
}

bool bearer_is(const httplib::Request& req, std::string_view token) {
  return req.get_header_value("Authorization") == fmt::format("Bearer {}", token);
}

// Sends what the test queued, then looks for the client's frames, until the connection ends. `on_frame`
// answers each frame the client sends; `after_text` runs after each queued text (Slack reads the
// acknowledgement there). Either answers false when the connection is gone.
void serve_script(FakeSocketScript& script, FakeWsPeer& peer, int connection,
                  const std::function<bool(const std::string&)>& on_frame,
                  const std::function<bool(const std::string&)>& after_text) {
  while (true) {
    while (auto action = script.take()) {
      if (action->kind == FakeWsAction::Close) {
        peer.close(action->code);
        return;
      }
      if (action->kind == FakeWsAction::Drop) {
        peer.drop();
        return;
      }
      if (action->kind == FakeWsAction::PingText && !peer.ping("rt")) return;
      if (!peer.send_text(action->text)) return;
      if (after_text && !after_text(action->text)) return;
    }
    if (!peer.wait_readable(kIdleLook, script.wake_fd())) continue;
    auto message = peer.read();
    if (!message) return;
    script.record(connection, message->data);
    if (!on_frame(message->data)) return;
  }
}
}  // namespace

FakeSocketScript::FakeSocketScript() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
FakeSocketScript::~FakeSocketScript() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FakeSocketScript::push(FakeWsAction action) {
  std::lock_guard hold(mu_);
  actions_.push_back(std::move(action));
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::optional<FakeWsAction> FakeSocketScript::take() {
  std::lock_guard hold(mu_);
  if (actions_.empty()) {
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    return std::nullopt;
  }
  FakeWsAction action = std::move(actions_.front());
  actions_.pop_front();
  return action;
}

void FakeSocketScript::record(int connection, std::string frame) {
  {
    std::lock_guard hold(mu_);
    received_.emplace_back(connection, std::move(frame));
  }
  changed_.notify_all();
}

std::vector<std::pair<int, std::string>> FakeSocketScript::received() const {
  std::lock_guard hold(mu_);
  return received_;
}

bool FakeSocketScript::wait(const std::function<bool(const std::vector<std::pair<int, std::string>>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return changed_.wait_for(hold, timeout, [&] { return done(received_); });
}

void FakeSocketScript::notify() { changed_.notify_all(); }

void FakePosts::add(const std::string& channel, std::string text) {
  {
    std::lock_guard hold(mu_);
    posts_[channel].push_back(std::move(text));
  }
  changed_.notify_all();
}

std::vector<std::string> FakePosts::of(const std::string& channel) const {
  std::lock_guard hold(mu_);
  auto it = posts_.find(channel);
  return it == posts_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakePosts::wait(const std::string& channel, std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  changed_.wait_for(hold, timeout, [&] { return posts_[channel].size() >= count; });
  return posts_[channel];
}

// --- Discord ---

FakeDiscord::FakeDiscord(const TestPki& pki) : rest_(pki.files) {
  rest_.route("GET", "/users/@me", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != fmt::format("Bot {}", kToken)) {
      reply_json(res, 401, {{"code", 0}, {"message", "401: Unauthorized"}});
      return;
    }
    reply_json(res, 200, {{"id", kBotId}, {"username", kBotName}});
  });
  rest_.route("POST", "/channels/[0-9]+/messages", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != fmt::format("Bot {}", kToken)) return reply_json(res, 401, Json::object());
    if (const int status = send_status_.load(); status != 200) return reply_json(res, status, Json::object());
    const Json body = json_parse(req.body).value_or(Json());
    std::string channel = req.path.substr(std::string_view("/channels/").size());
    channel = channel.substr(0, channel.find('/'));
    posts_.add(channel, body.value("content", std::string()));
    reply_json(res, 200, {{"id", "1"}});
  });
  ws_ = std::make_unique<FakeWsServer>([this](FakeWsPeer& peer) { serve(peer); }, pki.server);
}

FakeDiscord::~FakeDiscord() { ws_.reset(); }

std::string FakeDiscord::gateway_url() const {
  std::string url = ws_->url("");
  return url.ends_with("/") ? url.substr(0, url.size() - 1) : url;
}

void FakeDiscord::set_hello(Json d) {
  std::lock_guard hold(mu_);
  hello_ = std::move(d);
}

void FakeDiscord::push_message(Json d) {
  std::int64_t sequence = 0;
  {
    std::lock_guard hold(mu_);
    sequence = ++sequence_;
  }
  push_frame(Json{{"d", std::move(d)}, {"op", 0}, {"s", sequence}, {"t", "MESSAGE_CREATE"}});
}

std::vector<std::pair<int, Json>> FakeDiscord::frames() const {
  std::vector<std::pair<int, Json>> out;
  for (auto& [connection, text] : script_.received()) out.emplace_back(connection, json_parse(text).value_or(Json()));
  return out;
}

bool FakeDiscord::wait_identified(int count, std::chrono::milliseconds timeout) const {
  return script_.wait(
      [count](const auto& frames) {
        int seen = 0;
        for (auto& [connection, text] : frames) {
          Json v = json_parse(text).value_or(Json());
          if (v.is_object() && v.value("op", -1) == 2 && v["d"].value("token", "") == kToken) ++seen;
        }
        return seen >= count;
      },
      timeout);
}

std::optional<Json> FakeDiscord::wait_op(int op, int connection, std::chrono::milliseconds timeout) const {
  std::optional<Json> found;
  script_.wait(
      [&](const auto& frames) {
        for (auto& [at, text] : frames) {
          Json v = json_parse(text).value_or(Json());
          if (at == connection && v.is_object() && v.value("op", -1) == op) {
            found = v;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void FakeDiscord::serve(FakeWsPeer& peer) {
  const int connection = ++handled_;
  Json hello;
  {
    std::lock_guard hold(mu_);
    hello = hello_;
  }
  if (!peer.send_text(json_dump(Json{{"d", hello}, {"op", 10}, {"s", nullptr}, {"t", nullptr}}))) return;
  serve_script(
      script_, peer, connection,
      [&](const std::string& text) {
        const Json frame = json_parse(text).value_or(Json());
        if (!frame.is_object()) return true;
        const int op = frame.value("op", -1);
        if (op == 1) return peer.send_text(R"({"op":11})");
        if (op == 2 && frame["d"].value("token", "") == kToken) {
          std::int64_t sequence = 0;
          {
            std::lock_guard hold(mu_);
            sequence = ++sequence_;
          }
          return peer.send_text(json_dump(
              Json{{"d", {{"user", {{"bot", true}, {"id", kBotId}, {"username", kBotName}}}}}, {"op", 0}, {"s", sequence},
                   {"t", "READY"}}));
        }
        return true;
      },
      nullptr);
}

// --- Slack ---

FakeSlack::FakeSlack(const TestPki& pki) : api_(pki.files) {
  api_.route("POST", "/auth\\.test", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto body = scripted("auth.test")) return res.set_content(*body, "application/json");
    if (!bearer_is(req, kBotToken)) return reply_json(res, 200, {{"error", "invalid_auth"}, {"ok", false}});
    Json answer{{"ok", true}, {"user", "corvane"}, {"user_id", kBotUserId}};
    if (!team_.empty()) answer["team"] = team_;
    reply_json(res, 200, answer);
  });
  api_.route("POST", "/apps\\.connections\\.open", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto body = scripted("apps.connections.open")) return res.set_content(*body, "application/json");
    if (!bearer_is(req, kAppToken)) return reply_json(res, 200, {{"error", "invalid_auth"}, {"ok", false}});
    reply_json(res, 200, {{"ok", true}, {"url", ws_->url("/link/?ticket=1")}});
  });
  api_.route("GET", "/users\\.info", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto body = scripted("users.info")) return res.set_content(*body, "application/json");
    std::lock_guard hold(mu_);
    auto it = users_.find(req.get_param_value("user"));
    if (!bearer_is(req, kBotToken) || it == users_.end())
      return reply_json(res, 200, {{"error", "user_not_found"}, {"ok", false}});
    reply_json(res, 200, {{"ok", true},
                          {"user", {{"id", it->first}, {"name", "handle"},
                                    {"profile", {{"display_name", it->second}, {"real_name", ""}}}}}});
  });
  api_.route("POST", "/chat\\.postMessage", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto body = scripted("chat.postMessage")) return res.set_content(*body, "application/json");
    if (!bearer_is(req, kBotToken)) return reply_json(res, 200, {{"error", "invalid_auth"}, {"ok", false}});
    const Json body = json_parse(req.body).value_or(Json());
    posts_.add(body.value("channel", std::string()), body.value("text", std::string()));
    reply_json(res, 200, {{"ok", true}, {"ts", "1.000"}});
  });
  ws_ = std::make_unique<FakeWsServer>([this](FakeWsPeer& peer) { serve(peer); }, pki.server);
}

FakeSlack::~FakeSlack() { ws_.reset(); }

void FakeSlack::add_user(const std::string& id, const std::string& display_name) {
  std::lock_guard hold(mu_);
  users_[id] = display_name;
}

void FakeSlack::script(const std::string& method, std::string body) {
  std::lock_guard hold(mu_);
  scripted_[method].push_back(std::move(body));
}

std::optional<std::string> FakeSlack::scripted(const std::string& method) {
  std::lock_guard hold(mu_);
  auto it = scripted_.find(method);
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  std::string body = std::move(it->second.front());
  it->second.pop_front();
  return body;
}

namespace {
Json events_api_envelope(const std::string& envelope_id, Json event, const std::string& event_id) {
  Json payload{{"event", std::move(event)}, {"type", "event_callback"}};
  if (!event_id.empty()) payload["event_id"] = event_id;
  return Json{{"envelope_id", envelope_id}, {"payload", std::move(payload)}, {"type", "events_api"}};
}
}  // namespace

std::string FakeSlack::push_event(Json event, const std::string& event_id) {
  std::string envelope_id;
  {
    std::lock_guard hold(mu_);
    envelope_id = fmt::format("env-{}", next_envelope_++);
  }
  push_envelope(events_api_envelope(envelope_id, std::move(event), event_id));
  return envelope_id;
}

std::string FakeSlack::push_event_after_ping(Json event, const std::string& event_id) {
  std::string envelope_id;
  {
    std::lock_guard hold(mu_);
    envelope_id = fmt::format("env-{}", next_envelope_++);
  }
  script_.push({FakeWsAction::PingText, json_dump(events_api_envelope(envelope_id, std::move(event), event_id))});
  return envelope_id;
}

std::vector<FakeSlack::Timing> FakeSlack::timings() const {
  std::lock_guard hold(mu_);
  return timings_;
}

void FakeSlack::push_disconnect(const std::string& reason) {
  push_envelope(Json{{"reason", reason}, {"type", "disconnect"}});
}

std::vector<Json> FakeSlack::acks() const {
  std::vector<Json> out;
  for (auto& [connection, text] : script_.received()) {
    Json v = json_parse(text).value_or(Json());
    if (v.is_object() && v.contains("envelope_id")) out.push_back(std::move(v));
  }
  return out;
}

bool FakeSlack::wait_acks(std::size_t count, std::chrono::milliseconds timeout) const {
  return script_.wait(
      [&](const auto& frames) {
        std::size_t seen = 0;
        for (auto& [connection, text] : frames) seen += text.find("\"envelope_id\"") != std::string::npos;
        return seen >= count;
      },
      timeout);
}

std::size_t FakeSlack::calls_of(const std::string& method) const {
  std::size_t n = 0;
  for (const RecordedRequest& r : api_.requests()) n += r.path == "/" + method;
  return n;
}

void FakeSlack::serve(FakeWsPeer& peer) {
  const int connection = ++handled_;
  if (!peer.send_text(R"({"num_connections":1,"type":"hello"})")) return;
  serve_script(
      script_, peer, connection, [](const std::string&) { return true; },
      [&](const std::string& sent) {
        // An envelope with an id is acknowledged before anything else: read that answer now.
        const auto sent_at = std::chrono::steady_clock::now();
        const std::int64_t pongs_before = peer.pongs.load();
        const std::int64_t ping_at_ns = sent_at.time_since_epoch().count();
        const Json envelope = json_parse(sent).value_or(Json());
        if (!envelope.is_object() || !envelope.contains("envelope_id") || !envelope["envelope_id"].is_string()) return true;
        auto ack = peer.read();
        if (!ack) return false;
        const auto acked_at = std::chrono::steady_clock::now();
        script_.record(connection, ack->data);
        if (peer.pongs.load() > pongs_before) {
          std::lock_guard hold(mu_);
          timings_.push_back({(peer.last_pong_ns.load() - ping_at_ns) / 1e6,
                              std::chrono::duration<double, std::milli>(acked_at - sent_at).count()});
        }
        return true;
      });
}
