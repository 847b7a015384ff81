// FakeTelegram: the Telegram Bot API on 127.0.0.1 for tests, and the two Discord REST calls the gateway
// makes (GET /users/@me, POST /channels/{id}/messages) under "/discord".
//
// getMe answers the bot's username for the one token it knows, 401 with Telegram's description for any
// other. getUpdates is a long poll the test holds and releases: an update queued with push_update is
// answered at once to a waiting or the next poll, with Telegram's offset rule applied (updates below the
// offset are dropped); without one the poll waits until the hold time or the server stops. sendMessage
// and sendChatAction answer ok, unless an error was scripted for the method. Every request is recorded,
// and for benchmarks so are the moments (steady clock) each update was released and each text arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/fake_http_server.h"

struct FakeTelegramError {
  int status = 400;
  std::string body;  // sent as it is
};

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = "123:secret-token", std::string username = "corvane_bot");
  ~FakeTelegram();

  // The base address for --endpoint telegram=... and the Discord one for --endpoint discord=....
  std::string base_url() const { return http_.base_url(); }
  std::string discord_url() const { return http_.base_url() + "/discord"; }
  const std::string& token() const { return token_; }

  // Queues an update with the next update_id; answers that id.
  std::int64_t push_update(Json message);
  // A private text message from a user (chat id = user id), as Telegram sends it.
  std::int64_t push_text(std::int64_t user_id, std::string text, std::string username = "ada");
  // The next answers of one method ("getUpdates", "sendMessage", ...) are these errors, in order, whatever
  // the token.
  void script_error(const std::string& method, FakeTelegramError error);
  // From now on every `every`-th sendMessage is answered 429 with "parameters"."retry_after" = seconds, as
  // Telegram limits a bot that sends too fast; 0 turns it off.
  void rate_limit(int every, int seconds);
  // The retry_after seconds of every 429 the rate limit answered.
  std::vector<int> rate_limited() const;
  // How long an empty getUpdates is held (default 1 second, so a stopped test never waits long).
  void set_hold(std::chrono::milliseconds hold);

  // The texts sent to a chat with sendMessage, in order.
  std::vector<std::string> sent_to(const std::string& chat_id) const;
  // Waits until a sendMessage to the chat carries `count` texts; false when the time ran out first.
  bool wait_sent(const std::string& chat_id, std::size_t count, std::chrono::milliseconds timeout) const;
  // When the update was first handed to a getUpdates answer; empty while no poll has carried it.
  std::optional<std::chrono::steady_clock::time_point> released_at(std::int64_t update_id) const;
  // When each sendMessage to the chat arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> sent_times(const std::string& chat_id) const;
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // Requests whose path ends with "/{method}".
  std::vector<RecordedRequest> requests_of(const std::string& method) const;

 private:
  void get_updates(const httplib::Request& req, httplib::Response& res);
  bool scripted(const std::string& method, httplib::Response& res);

  std::string token_, username_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Json> updates_;                                       // guarded by mu_
  std::int64_t next_update_id_ = 100;                              // guarded by mu_
  std::map<std::string, std::deque<FakeTelegramError>> errors_;    // guarded by mu_
  std::map<std::string, std::vector<std::string>> sent_;           // guarded by mu_
  std::map<std::int64_t, std::chrono::steady_clock::time_point> released_;            // guarded by mu_
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> sent_at_;  // guarded by mu_
  std::chrono::milliseconds hold_{1000};                           // guarded by mu_
  int limit_every_ = 0, limit_seconds_ = 0, sends_ = 0;            // guarded by mu_
  std::vector<int> limited_;                                       // guarded by mu_
  bool stopping_ = false;                                          // guarded by mu_
  FakeHttpServer http_;
};
