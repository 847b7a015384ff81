// The Discord and Slack platforms on 127.0.0.1 for tests, over TLS with a test authority (TestPki):
//
// FakeDiscord: the REST calls the gateway makes (GET /users/@me, POST /channels/{id}/messages) and the
// WebSocket gateway as Discord keeps it: Hello on every connection, heartbeat ACKs, a new session with READY
// (its session id and resume address) after an Identify with the right token. Messages belong to the
// session and are numbered in it: one sent while no connection carries the session waits for a resume
// (op 6 with the session id and the last number seen), which replays everything after that number and
// then sends RESUMED; a resume of a session the fake does not know is refused with op 9 (d false). Besides,
// whatever the test queues: raw frames (requested heartbeats, op 7 and 9), close codes, drops, and silence
// (nothing read, no ACK, until the client leaves).
//
// FakeSlack: the Web API (auth.test, apps.connections.open answering the fake's own wss:// address,
// users.info, chat.postMessage) and Socket Mode: "hello" on every connection, events_api envelopes and
// disconnects the test queues, each envelope's acknowledgement read and recorded.
//
// A connection's handler sends what was queued between the client's frames and records every frame the
// client sends. Nothing it runs outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/test_pki.h"

// What a handler does next on the connection it serves.
struct FakeWsAction {
  // PingText: a ping, then (once its pong came) the text. Silence: nothing more read or answered until the
  // client leaves. Wake: nothing, only a look at what is due (a Discord session's new messages). CloseReset:
  // the close frame, then the connection reset without waiting for the client's answer.
  enum Kind { Text, Close, Drop, PingText, Silence, Wake, CloseReset } kind = Text;
  std::string text;
  std::uint16_t code = 1000;
};

// The frames one side queued and the other received, shared by both fakes.
class FakeSocketScript {
 public:
  FakeSocketScript();
  ~FakeSocketScript();
  FakeSocketScript(const FakeSocketScript&) = delete;
  FakeSocketScript& operator=(const FakeSocketScript&) = delete;
  // Readable while actions wait: wakes a handler that waits for the client.
  int wake_fd() const { return wake_fd_; }
  void push(FakeWsAction action);
  std::optional<FakeWsAction> take();
  // The client's frame, as text, with the number of the connection it came on (1 = the first).
  void record(int connection, std::string frame);
  std::vector<std::pair<int, std::string>> received() const;
  // Waits until `done` holds for the frames received so far; false when the time ran out first.
  bool wait(const std::function<bool(const std::vector<std::pair<int, std::string>>&)>& done,
            std::chrono::milliseconds timeout) const;
  void notify();
  // Connections that went silent, and connections whose handler ended, so far.
  std::atomic<int> silenced{0};
  std::atomic<int> ended{0};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<FakeWsAction> actions_;                   // guarded by mu_
  std::vector<std::pair<int, std::string>> received_;  // guarded by mu_
  int wake_fd_ = -1;
};

// The texts posted to each channel, in order.
class FakePosts {
 public:
  void add(const std::string& channel, std::string text);
  std::vector<std::string> of(const std::string& channel) const;
  // Waits until the channel has `count` posts; answers them.
  std::vector<std::string> wait(const std::string& channel, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::map<std::string, std::vector<std::string>> posts_;  // guarded by mu_
};

class FakeDiscord {
 public:
  static constexpr const char* kToken = "discord-token";
  static constexpr const char* kBotId = "900";
  static constexpr const char* kBotName = "corvane_discord";

  explicit FakeDiscord(const TestPki& pki);
  ~FakeDiscord();

  std::string rest_url() const { return rest_.base_url(); }
  std::string gateway_url() const;  // "wss://127.0.0.1:<port>"

  // The "d" of the Hello every new connection gets (default {"heartbeat_interval": 41250}).
  void set_hello(Json d);
  // A MESSAGE_CREATE dispatch with the next sequence number of the newest session, sent on the connection
  // that carries that session, or held for its resume.
  void push_message(Json d);
  void push_frame(Json frame) { push_raw(json_dump(frame)); }
  void push_raw(std::string text) { script_.push({FakeWsAction::Text, std::move(text)}); }
  void push_close(std::uint16_t code) { script_.push({FakeWsAction::Close, {}, code}); }
  void push_close_reset(std::uint16_t code) { script_.push({FakeWsAction::CloseReset, {}, code}); }
  void push_drop() { script_.push({FakeWsAction::Drop}); }
  void push_silence() { script_.push({FakeWsAction::Silence}); }
  // Every session ends: a resume is refused from now on.
  void forget_sessions();

  int connections() const { return ws_->connections(); }
  // The request target of each connection, in order ("/resume/..." for the resume address).
  std::vector<std::string> targets() const;
  // Waits until `count` resumes were accepted.
  bool wait_resumed(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until `count` connections went silent, or until `count` connections ended on the fake's side.
  bool wait_silent(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_ended(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The client's frames parsed, with their connection numbers.
  std::vector<std::pair<int, Json>> frames() const;
  // Waits until `count` Identify frames with the right token have arrived.
  bool wait_identified(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until a frame of this opcode arrived on connection `connection`; answers it.
  std::optional<Json> wait_op(int op, int connection, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  const FakePosts& posts() const { return posts_; }
  std::vector<RecordedRequest> rest_requests() const { return rest_.requests(); }
  // The next sends answer this status.
  void fail_sends(int status) { send_status_ = status; }

 private:
  void serve(FakeWsPeer& peer);

  struct Session {
    std::int64_t sequence = 0;                               // the last number given
    std::vector<std::pair<std::int64_t, std::string>> log;  // every message dispatch, numbered
  };

  FakeSocketScript script_;
  FakePosts posts_;
  mutable std::mutex mu_;
  Json hello_ = Json{{"heartbeat_interval", 41250}};  // guarded by mu_
  std::map<std::string, Session> sessions_;           // guarded by mu_
  std::string current_;                               // guarded by mu_: the newest session
  std::vector<Json> unassigned_;                      // guarded by mu_: messages before any session
  int sessions_made_ = 0;                             // guarded by mu_
  std::vector<std::string> targets_;                  // guarded by mu_
  std::atomic<int> resumed_{0};
  std::atomic<int> send_status_{200};
  std::atomic<int> handled_{0};
  FakeHttpServer rest_;
  std::unique_ptr<FakeWsServer> ws_;
};

class FakeSlack {
 public:
  static constexpr const char* kBotToken = "xoxb-1-fake";
  static constexpr const char* kAppToken = "xapp-1-fake";
  static constexpr const char* kBotUserId = "UBOT";

  explicit FakeSlack(const TestPki& pki);
  ~FakeSlack();

  std::string api_url() const { return api_.base_url(); }

  // A user users.info knows, with the display name it answers.
  void add_user(const std::string& id, const std::string& display_name);
  // The next answers of one Web API method are these bodies (sent with status 200), in order.
  void script(const std::string& method, std::string body);
  // The team name auth.test answers (default "Acme"; empty: no team member at all).
  void set_team(std::string team) { team_ = std::move(team); }

  // An events_api envelope for the event; answers its envelope id. An empty event id leaves it out.
  std::string push_event(Json event, const std::string& event_id);
  // The same after a ping's round trip on the same connection, for timing: see timings().
  std::string push_event_after_ping(Json event, const std::string& event_id);
  struct Timing {
    double ping_ms = 0;  // from the start of the ping's write to the client's pong
    double ack_ms = 0;   // from the start of the envelope's write to its acknowledgement
  };
  // One entry per envelope sent with push_event_after_ping and acknowledged.
  std::vector<Timing> timings() const;
  // Any envelope, sent as it is.
  void push_envelope(Json envelope) { script_.push({FakeWsAction::Text, json_dump(envelope)}); }
  void push_disconnect(const std::string& reason);
  void push_drop() { script_.push({FakeWsAction::Drop}); }
  void push_silence() { script_.push({FakeWsAction::Silence}); }
  bool wait_silent(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until `count` connections ended on the fake's side (nothing pushed later goes to them).
  bool wait_ended(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  int connections() const { return ws_->connections(); }
  // The pings the client sent on each connection (the first is connection 1), as far as the fake looked.
  std::map<int, int> client_pings() const;
  // The acknowledgements received, parsed.
  std::vector<Json> acks() const;
  bool wait_acks(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  const FakePosts& posts() const { return posts_; }
  std::vector<RecordedRequest> api_requests() const { return api_.requests(); }
  // Requests whose path is "/{method}".
  std::size_t calls_of(const std::string& method) const;

 private:
  void serve(FakeWsPeer& peer);
  std::optional<std::string> scripted(const std::string& method);

  FakeSocketScript script_;
  FakePosts posts_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;                 // guarded by mu_
  std::map<std::string, std::deque<std::string>> scripted_;  // guarded by mu_
  std::int64_t next_envelope_ = 1;                           // guarded by mu_
  std::vector<Timing> timings_;                              // guarded by mu_
  std::map<int, int> client_pings_;                          // guarded by mu_
  std::string team_ = "Acme";
  std::atomic<int> handled_{0};
  FakeHttpServer api_;
  std::unique_ptr<FakeWsServer> ws_;
};
