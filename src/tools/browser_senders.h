// Judges each request of a page in a context of its own by the document that sends it. A context's gate
// (browser_gate.h) judges a request by what the context holds when the request arrives; a page that moves
// itself from one approved local service to another keeps its context, and what its old document left
// under way (pagehide beacons, keep-alive requests, redirects its server delays) would reach the second
// service with the approval of the page that is there now. So, before a request of such a page leaves the
// browser, the browser holds it (DevTools request interception at the page and at each of its frames) and
// this judge lets it go on only while the document that sent it is still its frame's document:
//  - a navigation is the frame's own move and goes on (the gate judges where it goes);
//  - the browser names the request's sender only while that document lives: a request it cannot tell the
//    sender of comes from a document that is gone, and reaches no local address;
//  - a request of a document that its frame has since replaced reaches no local address either, and one
//    its frame's document sends while the frame is moving on is held until the move has ended: the
//    document leaving within its own process still sends under its own name until the next one is in;
//  - every redirect of a request is judged again by the request's first sender, as that stands now.
// Requests to addresses of the internet go on untouched: only local and private ones are the gate's to
// guard. Events and commands are the DevTools protocol's, one thread judges them in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"

// One command to the browser: to a DevTools session, its method and parameters.
struct SenderCommand {
  std::string session;
  std::string method;
  Json params;
};

// What the judge knows of the pages it watches; touched by one thread.
class SenderState {
 public:
  using LocalTest = std::function<bool(const std::string& url)>;
  explicit SenderState(LocalTest local) : local_(std::move(local)) {}

  // The commands that make a page's session hold its requests for the judge, and attach to its frames.
  static std::vector<SenderCommand> watch_commands(const std::string& session);
  // From now on the session's requests are judged (its frames' too, as they attach).
  void watch(const std::string& session) { watched_.insert(session); }
  bool watched(const std::string& session) const { return watched_.contains(session); }
  using Clock = std::chrono::steady_clock;
  // Takes one event of the browser, arrived at `now`; answers the commands it calls for.
  std::vector<SenderCommand> take(const Json& event, Clock::time_point now);
  // The requests held longer than a move may take go on as they are judged without it.
  std::vector<SenderCommand> expire(Clock::time_point now);
  // When the longest-held request is due.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Chain {
    std::string network_id;  // the browser's name for the request's first hop ("" when it could name none)
    std::string frame_id;
  };
  struct Held {
    std::string session, id;
    Chain chain;
    Clock::time_point due;
  };
  enum class Verdict { Go, Refuse, Hold };
  // A request as it arrives, one held since, and one held as long as a move may take.
  enum class Stage { Fresh, Held, Due };
  Verdict judge(const Chain& chain, Stage stage) const;
  static SenderCommand command_for(const std::string& session, const std::string& id, Verdict verdict);
  // Judges the held requests again once what they wait for may have changed.
  std::vector<SenderCommand> rejudge();
  std::vector<SenderCommand> paused(const std::string& session, const Json& params, Clock::time_point now);
  void frame_navigated(const Json& frame);
  void loader_gone(const std::string& loader);
  template <typename T>
  void keep(std::map<std::string, T>& map, std::deque<std::string>& order, const std::string& key, T value);

  LocalTest local_;
  std::set<std::string> watched_;
  std::map<std::string, std::string> frame_loader_;             // frame id: its document's loader now
  std::set<std::string> loaders_gone_;                          // documents their frame has replaced
  std::deque<std::string> gone_order_;
  std::map<std::string, std::string> request_loader_;           // network request id: the sender's loader
  std::deque<std::string> request_order_;
  std::map<std::string, Chain> chains_;                         // interception id: the request's first hop
  std::deque<std::string> chain_order_;
  std::map<std::string, std::string> moving_;                   // frame id: the loader of its move under way
  std::vector<Held> held_;
};

// The judge's thread: the connection's reader hands it the events it judges by, and it sends its commands
// through `send` (without waiting for their replies).
class BrowserSenders {
 public:
  using Send = std::function<void(const SenderCommand&)>;
  BrowserSenders(SenderState::LocalTest local, Send send);
  ~BrowserSenders();
  BrowserSenders(const BrowserSenders&) = delete;
  BrowserSenders& operator=(const BrowserSenders&) = delete;

  // Whether the reader hands this event to the judge.
  static bool concerns(std::string_view method);
  void watch(const std::string& session);
  void post(Json event);
  // Ends the thread; held requests of a browser that is going away are left to it.
  void stop();

 private:
  void run();

  Send send_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Json> queue_;             // guarded by mu_
  std::set<std::string> to_watch_;     // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  SenderState state_;                  // the thread's own
  std::thread thread_;
};
