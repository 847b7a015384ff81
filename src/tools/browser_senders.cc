#include "tools/browser_senders.h"

#include "platform/json_fields.h"

namespace {
// How many requests and documents are remembered: far more than a page has under way at once.
constexpr std::size_t kRemembered = 4096;
// How long a request of a frame that moves on is held at most: a move that neither arrives nor fails by
// then is taken as given up.
constexpr auto kMoveLimit = std::chrono::seconds(5);

const Json& field(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

std::string text_of(const Json& object, const char* key) { return json_raw_str_arg(object, key).value_or(""); }
}  // namespace

std::vector<SenderCommand> SenderState::watch_commands(const std::string& session) {
  return {
      // Only the loader each request comes from is needed: the browser keeps no bodies for it.
      {session, "Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}}},
      {session, "Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}}},
      // A frame of another site runs apart and holds its own requests: each is attached before it runs.
      {session, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
  };
}

template <typename T>
void SenderState::keep(std::map<std::string, T>& map, std::deque<std::string>& order, const std::string& key, T value) {
  if (map.insert_or_assign(key, std::move(value)).second) order.push_back(key);
  while (order.size() > kRemembered) {
    map.erase(order.front());
    order.pop_front();
  }
}

void SenderState::loader_gone(const std::string& loader) {
  if (loaders_gone_.insert(loader).second) gone_order_.push_back(loader);
  while (gone_order_.size() > kRemembered) {
    loaders_gone_.erase(gone_order_.front());
    gone_order_.pop_front();
  }
}

void SenderState::frame_navigated(const Json& frame) {
  const std::string id = text_of(frame, "id"), loader = text_of(frame, "loaderId");
  if (id.empty() || loader.empty()) return;
  auto [at, added] = frame_loader_.try_emplace(id, loader);
  if (!added && at->second != loader) {
    // The frame's earlier document is gone; one that comes back (from the back-forward cache) lives again.
    loader_gone(at->second);
    at->second = loader;
  }
  loaders_gone_.erase(loader);
}

SenderState::Verdict SenderState::judge(const Chain& chain, Stage stage) const {
  if (chain.network_id.empty()) return Verdict::Refuse;
  const auto loader = request_loader_.find(chain.network_id);
  if (loader != request_loader_.end() && loaders_gone_.contains(loader->second)) return Verdict::Refuse;
  // One held while its frame moved on is let go only once its sender is named, and still there.
  if (loader == request_loader_.end() && stage != Stage::Fresh) return stage == Stage::Due ? Verdict::Refuse : Verdict::Hold;
  const auto move = stage == Stage::Due ? moving_.end() : moving_.find(chain.frame_id);
  // While its frame moves on, only the document it moves to is sure to stay.
  if (move != moving_.end() && (loader == request_loader_.end() || loader->second != move->second)) return Verdict::Hold;
  return Verdict::Go;
}

SenderCommand SenderState::command_for(const std::string& session, const std::string& id, Verdict verdict) {
  if (verdict == Verdict::Refuse) return {session, "Fetch.failRequest", {{"requestId", id}, {"errorReason", "AccessDenied"}}};
  return {session, "Fetch.continueRequest", {{"requestId", id}}};
}

std::vector<SenderCommand> SenderState::rejudge() {
  std::vector<SenderCommand> commands;
  std::erase_if(held_, [&](const Held& held) {
    const Verdict verdict = judge(held.chain, Stage::Held);
    if (verdict == Verdict::Hold) return false;
    commands.push_back(command_for(held.session, held.id, verdict));
    return true;
  });
  return commands;
}

std::vector<SenderCommand> SenderState::expire(Clock::time_point now) {
  std::vector<SenderCommand> commands;
  std::erase_if(held_, [&](const Held& held) {
    if (held.due > now) return false;
    commands.push_back(command_for(held.session, held.id, judge(held.chain, Stage::Due)));
    return true;
  });
  return commands;
}

std::optional<SenderState::Clock::time_point> SenderState::next_due() const {
  std::optional<Clock::time_point> due;
  for (const Held& held : held_)
    if (!due || held.due < *due) due = held.due;
  return due;
}

std::vector<SenderCommand> SenderState::paused(const std::string& session, const Json& params, Clock::time_point now) {
  const std::string id = text_of(params, "requestId");
  if (id.empty()) return {};
  const std::string url = text_of(field(params, "request"), "url");
  const std::string redirected = text_of(params, "redirectedRequestId");
  Chain chain{text_of(params, "networkId"), text_of(params, "frameId")};
  if (!redirected.empty()) {
    // A redirect is the same request: judged by its first hop's sender.
    const auto first = chains_.find(redirected);
    chain = first == chains_.end() ? Chain{} : first->second;
  }
  keep(chains_, chain_order_, id, chain);
  if (text_of(params, "resourceType") == "Document") {
    // The frame moves on: its document may be leaving.
    if (redirected.empty() && !chain.frame_id.empty() && !chain.network_id.empty()) moving_[chain.frame_id] = chain.network_id;
    return {command_for(session, id, Verdict::Go)};
  }
  if (!local_(url)) return {command_for(session, id, Verdict::Go)};
  const Verdict verdict = judge(chain, Stage::Fresh);
  if (verdict != Verdict::Hold) return {command_for(session, id, verdict)};
  held_.push_back(Held{session, id, chain, now + kMoveLimit});
  return {};
}

std::vector<SenderCommand> SenderState::take(const Json& event, Clock::time_point now) {
  const std::string method = text_of(event, "method");
  const std::string session = text_of(event, "sessionId");
  const Json& params = field(event, "params");
  if (method == "Target.detachedFromTarget") {
    watched_.erase(text_of(params, "sessionId"));
    return {};
  }
  if (!watched_.contains(session)) return {};
  if (method == "Fetch.requestPaused") return paused(session, params, now);
  if (method == "Network.requestWillBeSent") {
    const std::string request = text_of(params, "requestId"), loader = text_of(params, "loaderId");
    if (!request.empty() && !loader.empty()) keep(request_loader_, request_order_, request, loader);
    return rejudge();
  }
  if (method == "Page.frameNavigated") {
    frame_navigated(field(params, "frame"));
    moving_.erase(text_of(field(params, "frame"), "id"));
    return rejudge();
  }
  if (method == "Page.frameDetached") {
    // A frame taken out of its page ends with its document; one moved to a process of its own goes on there.
    if (text_of(params, "reason") == "swap") return {};
    const std::string frame = text_of(params, "frameId");
    if (const auto at = frame_loader_.find(frame); at != frame_loader_.end()) {
      loader_gone(at->second);
      frame_loader_.erase(at);
    }
    moving_.erase(frame);
    return rejudge();
  }
  if (method == "Page.frameStoppedLoading") {
    moving_.erase(text_of(params, "frameId"));
    return rejudge();
  }
  if (method == "Network.loadingFailed") {
    const std::string request = text_of(params, "requestId");
    std::erase_if(moving_, [&](const auto& move) { return move.second == request; });
    return rejudge();
  }
  if (method == "Target.attachedToTarget") {
    const std::string child = text_of(params, "sessionId");
    if (child.empty()) return {};
    std::vector<SenderCommand> commands;
    // A frame's requests are held and judged as the page's; a worker's are held by its frame already.
    if (text_of(field(params, "targetInfo"), "type") == "iframe") {
      watched_.insert(child);
      commands.push_back({child, "Page.enable", Json::object()});
      for (SenderCommand& command : watch_commands(child)) commands.push_back(std::move(command));
    }
    commands.push_back({child, "Runtime.runIfWaitingForDebugger", Json::object()});
    return commands;
  }
  return {};
}

BrowserSenders::BrowserSenders(SenderState::LocalTest local, Send send)
    : send_(std::move(send)), state_(std::move(local)), thread_([this] { run(); }) {}

BrowserSenders::~BrowserSenders() { stop(); }

bool BrowserSenders::concerns(std::string_view method) {
  static const std::set<std::string_view> concerned = {
      "Fetch.requestPaused", "Network.requestWillBeSent", "Network.loadingFailed",    "Page.frameNavigated",
      "Page.frameDetached",  "Page.frameStoppedLoading",  "Target.attachedToTarget", "Target.detachedFromTarget"};
  return concerned.contains(method);
}

void BrowserSenders::watch(const std::string& session) {
  {
    std::lock_guard hold(mu_);
    to_watch_.insert(session);
  }
  wake_.notify_all();
}

void BrowserSenders::post(Json event) {
  {
    std::lock_guard hold(mu_);
    queue_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void BrowserSenders::stop() {
  {
    std::lock_guard hold(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BrowserSenders::run() {
  for (;;) {
    std::optional<Json> event;
    {
      std::unique_lock hold(mu_);
      const auto ready = [this] { return stopping_ || !queue_.empty() || !to_watch_.empty(); };
      if (const auto due = state_.next_due())
        wake_.wait_until(hold, *due, ready);
      else
        wake_.wait(hold, ready);
      if (stopping_) return;
      // A session is watched before its first request can be held: the caller names it before enabling.
      for (const std::string& session : to_watch_) state_.watch(session);
      to_watch_.clear();
      if (!queue_.empty()) {
        event = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    const auto now = SenderState::Clock::now();
    if (event)
      for (const SenderCommand& command : state_.take(*event, now)) send_(command);
    for (const SenderCommand& command : state_.expire(now)) send_(command);
  }
}
