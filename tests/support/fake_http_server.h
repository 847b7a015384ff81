// FakeHttpServer: an HTTP server on 127.0.0.1 for tests, over cpp-httplib.
//
// It listens on a port the system picks, serves on threads of its own, answers each request with the
// route a test registered (the most recent matching one wins; none gives 404), and records every request
// for assertions. Fake model servers and fake chat platforms build on it by registering routes.
//
// Nothing it runs may outlive it: handlers that wait use pause(), and streamed bodies use the
// FakeStreamWriter, both of which give up at once when the server stops, so destruction never hangs.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as the client sent them
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int remote_port = -1;  // tells apart connections: requests over one kept-alive connection share it

  // The value of the first header with this name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

// The request as the client sent it, without the entries httplib adds to the headers itself.
RecordedRequest recorded_request(const httplib::Request& req);

struct FakeServerState;

// Writes a streamed (chunked) body as the test's code runs. Both calls answer false once the client has
// gone or the server is stopping; the body should then return.
class FakeStreamWriter {
 public:
  FakeStreamWriter(FakeServerState& state, httplib::DataSink& sink) : state_(state), sink_(sink) {}
  bool write(std::string_view chunk);
  // Waits, unless the server stops first.
  bool pause(std::chrono::milliseconds duration);
  bool ok() const { return ok_; }

 private:
  FakeServerState& state_;
  httplib::DataSink& sink_;
  bool ok_ = true;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using StreamBody = std::function<void(FakeStreamWriter&)>;

  // Listens at once; a test may connect as soon as the constructor returns.
  FakeHttpServer();
  // The same over TLS, with the certificate chain and key in these PEM files.
  struct TlsFiles {
    std::string cert_file;
    std::string key_file;
  };
  explicit FakeHttpServer(const TlsFiles& tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" over TLS), without a trailing slash.
  std::string base_url() const;

  // Answers requests whose method is `method` ("*" for any; a GET route also answers HEAD) and whose path
  // matches the regular expression `path_pattern` (RE2 syntax) as a whole.
  void route(std::string method, std::string path_pattern, Handler handler);
  // A route whose answer is 200 with a chunked body written by `body`.
  void route_stream(std::string method, std::string path_pattern, std::string content_type, StreamBody body);
  // Inside a handler: makes the answer a chunked body written by `body` after the handler returns (status
  // and headers are whatever the handler set).
  void stream_reply(httplib::Response& res, std::string content_type, StreamBody body);

  // Waits in a handler; false when the server stopped meanwhile (the handler should then return).
  bool pause(std::chrono::milliseconds duration) const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when the time ran out first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops serving and waits for the serving thread; the destructor does it too.
  void stop();

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::shared_ptr<FakeServerState> state_;
  void start();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

// Waits (a few milliseconds at most) until `server`'s serving loop, started on another thread, runs:
// httplib's stop() does nothing before that, so a server stopped too early would serve forever and its
// thread would never be joined.
void wait_until_serving(const httplib::Server& server, std::string_view who);
