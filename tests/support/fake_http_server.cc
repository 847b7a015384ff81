/*
 * Runs an httplib server whose catch-all handlers pass requests to dispatch(), which records the
 * request, picks a route and calls its handler. Test code and serving threads meet in one
 * FakeServerState: its mutex guards the routes, the recorded requests and the stopping flag, and
 * its condition variable wakes both pauses and waits for requests. start() binds the port before
 * the serving thread begins. stop() raises the flag before it stops httplib, so that waiting
 * handlers and streamed bodies return and the thread can be joined.
 */
#include "support/fake_http_server.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

#include "platform/text.h"

namespace {

struct Route {
  std::string method;
  std::shared_ptr<const RE2> path;
  FakeHttpServer::Handler handler;
};

// Seconds an idle kept-alive connection may hold a serving thread; it bounds how long stopping takes
// while a client still keeps a connection open.
constexpr time_t kKeepAliveSeconds = 1;
constexpr std::size_t kKeepAliveRequests = 1000;

// httplib hands HEAD requests to its Get handlers, so they arrive here and fall to a GET route; a
// route registered for "HEAD" does not answer GET.
bool method_matches(const std::string& route_method, const std::string& method) {
  return route_method == "*" || route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

struct FakeServerState {
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, or the server is stopping
  bool stopping = false;                    // guarded by mu
  std::vector<Route> routes;                // guarded by mu
  std::vector<RecordedRequest> requests;    // guarded by mu

  // wait_for tests the predicate before it sleeps, so a pause begun after stop() returns false at
  // once. An arriving request notifies the same condition variable, and the predicate then sends
  // the wait back to sleep for the time left.
  bool pause(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mu);
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }
};

// Lowers just the wanted name, since recorded_request() has already lowered the stored ones. An
// absent header gives nullopt, which differs from a header sent with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

RecordedRequest recorded_request(const httplib::Request& req) {
  RecordedRequest record{req.method, req.path, req.target, {}, req.body, req.remote_port};
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(to_lower_ascii(name), value);
  }
  return record;
}

bool FakeStreamWriter::write(std::string_view chunk) {
  // ok_ does not return to true: after one failed write or pause, later calls answer false without
  // touching the sink.
  if (!ok_) return false;
  {
    // The lock covers the flag alone. sink_.write may block on a slow client, and stop() needs
    // this mutex to raise the flag.
    std::lock_guard lock(state_.mu);
    if (state_.stopping) ok_ = false;
  }
  // An empty chunk would end a chunked body early.
  if (ok_ && !chunk.empty()) ok_ = sink_.write(chunk.data(), chunk.size());
  return ok_;
}

bool FakeStreamWriter::pause(std::chrono::milliseconds duration) {
  if (ok_ && !state_.pause(duration)) ok_ = false;
  return ok_;
}

FakeHttpServer::FakeHttpServer()
    : state_(std::make_shared<FakeServerState>()), server_(std::make_unique<httplib::Server>()) {
  start();
}

FakeHttpServer::FakeHttpServer(const TlsFiles& tls)
    : state_(std::make_shared<FakeServerState>()),
      server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())),
      tls_(true) {
  // SSLServer does not throw for an unreadable certificate or key but stays invalid, so this is
  // checked before binding.
  if (!server_->is_valid()) {
    std::fprintf(stderr, "fake HTTP server: the TLS certificate or key could not be read\n");
    std::abort();
  }
  start();
}

void FakeHttpServer::start() {
  httplib::Server& server = *server_;
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // The services it stands in for keep a connection for many requests; the library's own default closes it
  // after every fifth, which would make clients connect again where the real service lets them reuse it.
  server.set_keep_alive_max_count(kKeepAliveRequests);
  // An answer's head and body go out as separate writes: without this the body waits for the client's
  // delayed acknowledgement of the head, which adds tens of milliseconds to every kept-alive request.
  server.set_tcp_nodelay(true);
  httplib::Server::Handler serve = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
  // Binding happens on the constructing thread, so port_ is set before the serving thread starts
  // and base_url() is right once the constructor returns.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake HTTP server: could not listen on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_until_serving(server, "fake HTTP server");
}

void wait_until_serving(const httplib::Server& server, std::string_view who) {
  // 10000 rounds of at least 1 ms give the thread ten seconds or more before the process aborts.
  for (int i = 0; !server.is_running(); ++i) {
    if (i == 10000) {
      std::fprintf(stderr, "%.*s: the serving thread did not start\n", static_cast<int>(who.size()), who.data());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// The flag is set under the mutex, so a pause() between its check and its sleep cannot miss the
// notification. The joinable() test lets a test call stop() and the destructor call it again. A
// handler must not call it, as the join would wait for that same handler.
void FakeHttpServer::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::route(std::string method, std::string path_pattern, Handler handler) {
  auto path = std::make_shared<const RE2>(path_pattern);
  if (!path->ok()) {
    std::fprintf(stderr, "fake HTTP server: bad route pattern %s: %s\n", path_pattern.c_str(),
                 path->error().c_str());
    std::abort();
  }
  std::lock_guard lock(state_->mu);
  state_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::route_stream(std::string method, std::string path_pattern, std::string content_type,
                                  StreamBody body) {
  route(std::move(method), std::move(path_pattern),
        [this, content_type = std::move(content_type), body = std::move(body)](const httplib::Request&,
                                                                               httplib::Response& res) {
          stream_reply(res, content_type, body);
        });
}

void FakeHttpServer::stream_reply(httplib::Response& res, std::string content_type, StreamBody body) {
  // The provider runs after the handler has returned, so it owns the body and a reference to the
  // state instead of borrowing from the handler.
  res.set_chunked_content_provider(
      content_type, [state = state_, body = std::move(body)](std::size_t, httplib::DataSink& sink) {
        FakeStreamWriter writer(*state, sink);
        body(writer);
        if (writer.ok()) sink.done();
        return writer.ok();  // false drops the connection
      });
}

bool FakeHttpServer::pause(std::chrono::milliseconds duration) const { return state_->pause(duration); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// The request is recorded before its handler runs, so wait_for_requests() can return while the
// answer is still being made.
void FakeHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(recorded_request(req));
    // Going backwards lets a test override an earlier route by registering the same pattern again.
    for (auto it = state_->routes.rbegin(); it != state_->routes.rend(); ++it) {
      if (method_matches(it->method, req.method) && RE2::FullMatch(req.path, *it->path)) {
        // The handler is copied and called after the lock is released, because a handler may
        // itself call pause(), route() or requests(), which take the same mutex.
        handler = it->handler;
        break;
      }
    }
  }
  state_->changed.notify_all();
  if (!handler) {
    res.status = 404;
    res.set_content("no route for " + req.method + " " + req.path, "text/plain");
    return;
  }
  handler(req, res);
}
