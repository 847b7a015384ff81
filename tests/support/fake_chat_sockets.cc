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
// answers each frame the client sends (the frame is recorded after it, so that a test that sees the frame
// sees its answer's effects too); `after_text` runs after each queued text (Slack reads the acknowledgement
// there); `sync` runs before each action and before each wait (Discord sends the session's new dispatches
// there, so that a dispatch pushed before a drop goes out before it). Each answers false when the
// connection is gone.
void serve_script(FakeSocketScript& script, FakeWsPeer& peer, int connection,
                  const std::function<bool(const std::string&)>& on_frame,
                  const std::function<bool(const std::string&)>& after_text, const std::function<bool()>& sync) {
  struct Ended {
    FakeSocketScript& script;
    ~Ended() {
      ++script.ended;
      script.notify();
    }
  } ended{script};
  while (true) {
    if (sync && !sync()) return;
    while (auto action = script.take()) {
      if (sync && !sync()) return;
      switch (action->kind) {
        case FakeWsAction::Close:
          peer.close(action->code);
          return;
        case FakeWsAction::CloseReset:
          peer.close_then_reset(action->code);
          return;
        case FakeWsAction::Drop:
          peer.drop();
          return;
        case FakeWsAction::Silence:
          ++script.silenced;
          script.notify();
          peer.go_silent();
          return;
        case FakeWsAction::Wake:
          continue;
        case FakeWsAction::PingText: {
          const int seen = peer.pongs.load();
          if (!peer.ping("rt") || !peer.wait_pong(seen, std::chrono::seconds(5))) return;
          break;
        }
        case FakeWsAction::Text:
          break;
      }
      if (!peer.send_text(action->text)) return;
      if (after_text && !after_text(action->text)) return;
    }
    if (sync && !sync()) return;
    if (!peer.wait_readable(kIdleLook, script.wake_fd())) continue;
    auto message = peer.read();
    if (!message) return;
    const bool open = on_frame(message->data);
    script.record(connection, message->data);
    if (!open) return;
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
  {
    std::lock_guard hold(mu_);
    Json frame{{"d", std::move(d)}, {"op", 0}, {"t", "MESSAGE_CREATE"}};
    if (current_.empty()) {
      unassigned_.push_back(std::move(frame));
    } else {
      Session& session = sessions_[current_];
      frame["s"] = ++session.sequence;
      session.log.emplace_back(session.sequence, json_dump(frame));
    }
  }
  script_.push({FakeWsAction::Wake});
}

void FakeDiscord::forget_sessions() {
  std::lock_guard hold(mu_);
  sessions_.clear();
  current_.clear();
}

bool FakeDiscord::wait_silent(int count, std::chrono::milliseconds timeout) const {
  return script_.wait([&](const auto&) { return script_.silenced.load() >= count; }, timeout);
}

bool FakeDiscord::wait_ended(int count, std::chrono::milliseconds timeout) const {
  return script_.wait([&](const auto&) { return script_.ended.load() >= count; }, timeout);
}

bool FakeSlack::wait_ended(int count, std::chrono::milliseconds timeout) const {
  return script_.wait([&](const auto&) { return script_.ended.load() >= count; }, timeout);
}

std::vector<std::string> FakeDiscord::targets() const {
  std::lock_guard hold(mu_);
  return targets_;
}

bool FakeDiscord::wait_resumed(int count, std::chrono::milliseconds timeout) const {
  return script_.wait([&](const auto&) { return resumed_.load() >= count; }, timeout);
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
    targets_.push_back(peer.target());
  }
  if (!peer.send_text(json_dump(Json{{"d", hello}, {"op", 10}, {"s", nullptr}, {"t", nullptr}}))) return;
  std::string serving;       // the session this connection carries, once identified or resumed
  std::int64_t sent = 0;     // the last of its dispatches this connection sent
  // Sends the session's dispatches after `sent`: the backlog of a resume, then each new one.
  auto sync = [&]() -> bool {
    std::vector<std::pair<std::int64_t, std::string>> due;
    {
      std::lock_guard hold(mu_);
      auto it = sessions_.find(serving);
      if (serving.empty() || it == sessions_.end()) return true;
      for (const auto& [sequence, frame] : it->second.log)
        if (sequence > sent) due.emplace_back(sequence, frame);
    }
    for (auto& [sequence, frame] : due) {
      if (!peer.send_text(frame)) return false;
      sent = sequence;
    }
    return true;
  };
  serve_script(
      script_, peer, connection,
      [&](const std::string& text) {
        const Json frame = json_parse(text).value_or(Json());
        if (!frame.is_object()) return true;
        const int op = frame.value("op", -1);
        const Json d = frame.value("d", Json());
        if (op == 1) return peer.send_text(R"({"op":11})");
        if (op == 2 && d.is_object() && d.value("token", "") == kToken) {
          Json ready;
          {
            std::lock_guard hold(mu_);
            serving = fmt::format("session-{}", ++sessions_made_);
            Session& session = sessions_[serving];
            current_ = serving;
            session.sequence = 1;
            ready = Json{{"d", {{"resume_gateway_url", gateway_url() + "/resume"}, {"session_id", serving},
                                {"user", {{"bot", true}, {"id", kBotId}, {"username", kBotName}}}, {"v", 10}}},
                         {"op", 0}, {"s", 1}, {"t", "READY"}};
            for (Json& held : unassigned_) {
              held["s"] = ++session.sequence;
              session.log.emplace_back(session.sequence, json_dump(held));
            }
            unassigned_.clear();
          }
          sent = 1;
          return peer.send_text(json_dump(ready)) && sync();
        }
        if (op == 6 && d.is_object()) {
          if (d.value("token", "") != kToken) {
            peer.close(4004);
            return false;
          }
          const std::string id = d.value("session_id", "");
          std::int64_t resumed_at = 0;
          {
            std::lock_guard hold(mu_);
            auto it = sessions_.find(id);
            if (it == sessions_.end()) return peer.send_text(R"({"d":false,"op":9,"s":null,"t":null})");
            serving = id;
            current_ = id;
            resumed_at = ++it->second.sequence;
          }
          sent = d.contains("seq") && d["seq"].is_number_integer() ? d["seq"].get<std::int64_t>() : 0;
          if (!sync()) return false;
          ++resumed_;
          return peer.send_text(json_dump(Json{{"d", Json::object()}, {"op", 0}, {"s", resumed_at}, {"t", "RESUMED"}}));
        }
        return true;
      },
      nullptr, sync);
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

bool FakeSlack::wait_silent(int count, std::chrono::milliseconds timeout) const {
  return script_.wait([&](const auto&) { return script_.silenced.load() >= count; }, timeout);
}

std::map<int, int> FakeSlack::client_pings() const {
  std::lock_guard hold(mu_);
  return client_pings_;
}

std::size_t FakeSlack::calls_of(const std::string& method) const {
  std::size_t n = 0;
  for (const RecordedRequest& r : api_.requests()) n += r.path == "/" + method;
  return n;
}

void FakeSlack::serve(FakeWsPeer& peer) {
  const int connection = ++handled_;
  std::int64_t last_timed_ping_ns = 0;
  if (!peer.send_text(R"({"num_connections":1,"type":"hello"})")) return;
  serve_script(
      script_, peer, connection, [](const std::string&) { return true; },
      [&](const std::string& sent) {
        // An envelope with an id is acknowledged before anything else: read that answer now.
        const Json envelope = json_parse(sent).value_or(Json());
        if (!envelope.is_object() || !envelope.contains("envelope_id") || !envelope["envelope_id"].is_string()) return true;
        auto ack = peer.read();
        if (!ack) return false;
        const std::int64_t acked_at = std::chrono::steady_clock::now().time_since_epoch().count();
        script_.record(connection, ack->data);
        // Timed where a ping and its pong went just before this envelope.
        if (peer.last_ping_ns > last_timed_ping_ns) {
          last_timed_ping_ns = peer.last_ping_ns;
          std::lock_guard hold(mu_);
          timings_.push_back({(peer.last_pong_ns.load() - peer.last_ping_ns) / 1e6,
                              (acked_at - peer.last_send_ns) / 1e6});
        }
        return true;
      },
      [&] {
        std::lock_guard hold(mu_);
        client_pings_[connection] = peer.pings.load();
        return true;
      });
}
