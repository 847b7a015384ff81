/*
 * Answers Bot API and Discord calls in HTTP handlers while a test queues updates, errors and
 * limits from its own thread. The shared state sits under mu_, and changed_ is notified on a new
 * update, a recorded text and the stop, so that both a held getUpdates and a waiting test wake. A
 * scripted error is taken before the token or the body is looked at. A sendMessage must then pass
 * the text check and the rate limit before it is recorded, so a refused text does not show up
 * among the sent ones.
 */
#include "support/fake_telegram.h"

#include "gateway/gateway_send.h"
#include "platform/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace {
void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_dump(body), "application/json");
}

// "/bot{token}/{method}" split; empty texts when the path has another form.
std::pair<std::string, std::string> token_and_method(const std::string& path) {
  if (!path.starts_with("/bot")) return {};
  // The search starts behind "/bot": in "/bot12:ab/getMe" the slash is at 9, which gives the token
  // "12:ab" and the method "getMe".
  const std::size_t slash = path.find('/', 4);
  if (slash == std::string::npos) return {};
  return {path.substr(4, slash - 4), path.substr(slash + 1)};
}
}  // namespace

FakeTelegram::FakeTelegram(std::string token, std::string username)
    : token_(std::move(token)), username_(std::move(username)) {
  http_.route("*", "/bot[^/]*/[A-Za-z]+", [this](const httplib::Request& req, httplib::Response& res) {
    auto [token, method] = token_and_method(req.path);
    if (scripted(method, res)) return;
    if (token != token_) {
      reply_json(res, 401, {{"description", "Unauthorized"}, {"error_code", 401}, {"ok", false}});
      return;
    }
    if (method == "getMe") {
      reply_json(res, 200, {{"ok", true}, {"result", {{"id", 42}, {"is_bot", true}, {"username", username_}}}});
    } else if (method == "getUpdates") {
      get_updates(req, res);
    } else if (method == "sendMessage") {
      // Taken before the body is parsed and before waiting for mu_, so that neither delays the
      // recorded arrival.
      const auto arrived = std::chrono::steady_clock::now();
      const Json body = json_parse(req.body).value_or(Json());
      // As the real service: a text of white space alone, or longer than 4096 UTF-16 code units, is refused for good.
      const std::string text = body.value("text", std::string());
      if (trim(text).empty() || text_utf16_length(text) > 4096) {
        reply_json(res, 400,
                   {{"description", trim(text).empty() ? "Bad Request: message text is empty" : "Bad Request: message is too long"},
                    {"error_code", 400},
                    {"ok", false}});
        return;
      }
      {
        std::lock_guard hold(mu_);
        // With limit_every_ at 3, sends 3, 6 and 9 get the 429; refused sends count too, but texts
        // already turned away with 400 do not. At 0 the first test stops the expression, so the
        // counter stands still and nothing is divided by zero.
        if (limit_every_ > 0 && ++sends_ % limit_every_ == 0) {
          limited_.push_back(limit_seconds_);
          reply_json(res, 429, {{"description", fmt::format("Too Many Requests: retry after {}", limit_seconds_)},
                                {"error_code", 429},
                                {"ok", false},
                                {"parameters", {{"retry_after", limit_seconds_}}}});
          return;
        }
        const std::string chat = body.value("chat_id", std::string());
        sent_[chat].push_back(body.value("text", std::string()));
        sent_at_[chat].push_back(arrived);
      }
      changed_.notify_all();
      reply_json(res, 200, {{"ok", true}, {"result", {{"message_id", 1}}}});
    } else {
      // Any other method, sendChatAction among them, succeeds without looking at its body.
      reply_json(res, 200, {{"ok", true}, {"result", true}});
    }
  });
  http_.route("GET", "/discord/users/@me", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bot discord-token") {
      reply_json(res, 401, {{"message", "401: Unauthorized"}});
      return;
    }
    reply_json(res, 200, {{"id", "777"}, {"username", "corvane_discord"}});
  });
  http_.route("POST", "/discord/channels/[0-9]+/messages", [this](const httplib::Request& req, httplib::Response& res) {
    // Errors for Discord messages are queued under the name "discord", not under a part of the
    // path.
    if (scripted("discord", res)) return;
    const Json body = json_parse(req.body).value_or(Json());
    if (trim(body.value("content", std::string())).empty()) {
      reply_json(res, 400, {{"message", "Cannot send an empty message"}, {"code", 50006}});
      return;
    }
    const std::string channel = req.path.substr(std::string("/discord/channels/").size());
    {
      std::lock_guard hold(mu_);
      // "/discord/channels/55/messages" was cut to "55/messages" and is cut here to "55", so the
      // text is filed under "discord:55", the key to ask for in sent_to and wait_sent. No arrival
      // time is kept for it.
      sent_["discord:" + channel.substr(0, channel.find('/'))].push_back(body.value("content", std::string()));
    }
    changed_.notify_all();
    reply_json(res, 200, {{"id", "1"}});
  });
}

FakeTelegram::~FakeTelegram() {
  {
    // Set under mu_ so that a poll cannot check the flag, miss the notify and go on sleeping. Held
    // polls are let go before the server is stopped, since a waiting handler would otherwise run
    // on for up to hold_.
    std::lock_guard hold(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  http_.stop();
}

// Takes the oldest error queued for the method and writes it as the answer. On false the response
// is untouched and the caller has to answer itself. A used-up queue stays in the map, hence the
// test for an empty one.
bool FakeTelegram::scripted(const std::string& method, httplib::Response& res) {
  std::lock_guard hold(mu_);
  auto it = errors_.find(method);
  if (it == errors_.end() || it->second.empty()) return false;
  FakeTelegramError error = std::move(it->second.front());
  it->second.pop_front();
  res.status = error.status;
  res.set_content(error.body, "application/json");
  return true;
}

void FakeTelegram::get_updates(const httplib::Request& req, httplib::Response& res) {
  const Json body = json_parse(req.body).value_or(Json());
  // An offset that is missing or not an integer counts as 0, which drops nothing, as ids start at
  // 100.
  const std::int64_t offset = body.is_object() && body.value("offset", Json()).is_number_integer()
                                  ? body["offset"].get<std::int64_t>()
                                  : 0;
  std::unique_lock hold(mu_);
  // Acknowledged updates are dropped, as Telegram does once an offset passes them.
  auto below = [&](const Json& u) { return u["update_id"].get<std::int64_t>() < offset; };
  // With 100, 101 and 102 queued, an offset of 102 drops the first two; 102 is answered again on
  // each poll until an offset of 103 or more arrives.
  updates_.erase(std::remove_if(updates_.begin(), updates_.end(), below), updates_.end());
  // The wait gives up mu_, so push_update can get in. Updates already queued are answered without
  // waiting; when the hold runs out with none, the result is an empty array.
  changed_.wait_for(hold, hold_, [&] { return stopping_ || !updates_.empty(); });
  Json result = Json::array();
  const auto now = std::chrono::steady_clock::now();
  for (const Json& u : updates_) {
    result.push_back(u);
    released_.emplace(u["update_id"].get<std::int64_t>(), now);  // an update answered again keeps its first time
  }
  hold.unlock();
  reply_json(res, 200, {{"ok", true}, {"result", result}});
}

std::int64_t FakeTelegram::push_update(Json message) {
  std::int64_t id = 0;
  {
    std::lock_guard hold(mu_);
    // The id is taken and the update queued under one lock, so the queue stays in id order.
    id = next_update_id_++;
    updates_.push_back(Json{{"message", std::move(message)}, {"update_id", id}});
  }
  changed_.notify_all();
  return id;
}

std::int64_t FakeTelegram::push_text(std::int64_t user_id, std::string text, std::string username) {
  static std::int64_t message_id = 1;
  return push_update(Json{{"chat", {{"id", user_id}, {"type", "private"}}},
                          {"from", {{"first_name", "Ada"}, {"id", user_id}, {"is_bot", false}, {"username", username}}},
                          {"message_id", message_id++},
                          {"text", std::move(text)}});
}

void FakeTelegram::rate_limit(int every, int seconds) {
  std::lock_guard hold(mu_);
  limit_every_ = every;
  limit_seconds_ = seconds;
  // Counting starts afresh, so the first 429 comes on the `every`-th send after this call; the
  // list of past limits is kept.
  sends_ = 0;
}

std::vector<int> FakeTelegram::rate_limited() const {
  std::lock_guard hold(mu_);
  return limited_;
}

void FakeTelegram::script_error(const std::string& method, FakeTelegramError error) {
  std::lock_guard hold(mu_);
  errors_[method].push_back(std::move(error));
}

void FakeTelegram::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard guard(mu_);
  hold_ = hold;
}

std::vector<std::string> FakeTelegram::sent_to(const std::string& chat_id) const {
  std::lock_guard hold(mu_);
  auto it = sent_.find(chat_id);
  return it == sent_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::chrono::steady_clock::time_point> FakeTelegram::released_at(std::int64_t update_id) const {
  std::lock_guard hold(mu_);
  auto it = released_.find(update_id);
  if (it == released_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::chrono::steady_clock::time_point> FakeTelegram::sent_times(const std::string& chat_id) const {
  std::lock_guard hold(mu_);
  auto it = sent_at_.find(chat_id);
  return it == sent_at_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

bool FakeTelegram::wait_sent(const std::string& chat_id, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  // Texts recorded before the call count too, as the condition is checked before the first sleep.
  return changed_.wait_for(hold, timeout, [&] {
    auto it = sent_.find(chat_id);
    return it != sent_.end() && it->second.size() >= count;
  });
}

std::vector<RecordedRequest> FakeTelegram::requests_of(const std::string& method) const {
  std::vector<RecordedRequest> out;
  // Only the end of the path is compared, so requests with a wrong token or a scripted error are
  // included.
  for (RecordedRequest& r : http_.requests())
    if (r.path.ends_with("/" + method)) out.push_back(std::move(r));
  return out;
}
