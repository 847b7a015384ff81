#include "platform/http_client.h"

#include <cstdlib>

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

#include "platform/shared_library.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {
// libcurl, loaded with the first HTTP client rather than with the program: it and the libraries it brings
// (Kerberos, LDAP, SSH, RTMP, HTTP/2 among them) are a dozen shared objects, and the desktop window can
// start its web view only once every library linked into the program is loaded. Each function keeps the
// type its header declares.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_strerror) share_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

CurlLibrary g_curl;

// Valid once curl_global_setup has succeeded, which the making of every HTTP client does first.
const CurlLibrary& curl_lib() { return g_curl; }

Result<void> curl_library_load() {
  SharedLibrary library = TRY(SharedLibrary::open("libcurl.so.4"));
  CurlLibrary lib{};
  const bool complete =
      library.resolve(lib.global_init, "curl_global_init") &&
      library.resolve(lib.easy_init, "curl_easy_init") &&
      library.resolve(lib.easy_cleanup, "curl_easy_cleanup") &&
      library.resolve(lib.easy_setopt, "curl_easy_setopt") &&
      library.resolve(lib.easy_getinfo, "curl_easy_getinfo") &&
      library.resolve(lib.easy_strerror, "curl_easy_strerror") &&
      library.resolve(lib.multi_init, "curl_multi_init") &&
      library.resolve(lib.multi_cleanup, "curl_multi_cleanup") &&
      library.resolve(lib.multi_add_handle, "curl_multi_add_handle") &&
      library.resolve(lib.multi_remove_handle, "curl_multi_remove_handle") &&
      library.resolve(lib.multi_wakeup, "curl_multi_wakeup") &&
      library.resolve(lib.multi_perform, "curl_multi_perform") &&
      library.resolve(lib.multi_poll, "curl_multi_poll") &&
      library.resolve(lib.multi_info_read, "curl_multi_info_read") &&
      library.resolve(lib.multi_strerror, "curl_multi_strerror") &&
      library.resolve(lib.share_init, "curl_share_init") &&
      library.resolve(lib.share_cleanup, "curl_share_cleanup") &&
      library.resolve(lib.share_setopt, "curl_share_setopt") &&
      library.resolve(lib.share_strerror, "curl_share_strerror") &&
      library.resolve(lib.slist_append, "curl_slist_append") &&
      library.resolve(lib.slist_free_all, "curl_slist_free_all");
  if (!complete) return fail_internal(library.error_text());
  g_curl = lib;
  return {};
}
}  // namespace

// The pool behind an HttpClient: a libcurl share of connections, DNS answers and TLS sessions, locked per
// kind of data as libcurl asks, so that transfers on many threads can use it at once.
struct HttpClientShared {
  HttpClientConfig config;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per curl_lock_data

  HttpClientShared() = default;
  HttpClientShared(const HttpClientShared&) = delete;
  HttpClientShared& operator=(const HttpClientShared&) = delete;
  ~HttpClientShared() {
    if (share) curl_lib().share_cleanup(share);
  }
};

namespace {

// The longest single wait of the transfer loop. It is only a safety net: libcurl's own timers end a wait
// when the transfer has work to do, and a cancel ends it through curl_multi_wakeup at once.
constexpr int kPollMs = 60'000;
constexpr long kMaxRedirects = 10;

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<HttpClientShared*>(userptr)->locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* userptr) {
  static_cast<HttpClientShared*>(userptr)->locks[data].unlock();
}

Result<void> curl_global_setup() {
  static std::once_flag once;
  static Result<void> loaded;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] {
    loaded = curl_library_load();
    if (loaded) code = curl_lib().global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!loaded) return std::unexpected(loaded.error());
  if (code != CURLE_OK) return fail_internal(curl_lib().easy_strerror(code));
  return {};
}

// What one transfer's callbacks share with the loop that drives it.
struct Transfer {
  const Cancel* cancel = nullptr;
  const HttpOnData* on_data = nullptr;  // null: the body is kept in response.body
  const HttpOnHead* on_head = nullptr;
  HttpResponse response;
  bool follows_redirects = false;  // a redirect's head is then not the answer's
  bool head_delivered = false;
  bool stopped_by_caller = false;
  std::size_t max_body = 0;  // 0: no limit on the kept body
  bool too_large = false;
  std::exception_ptr failure;  // thrown by a caller's callback, rethrown once libcurl is out of the way
  char error_text[CURL_ERROR_SIZE] = {};
};

// Hands the status and headers to on_head once; false when the caller wants to stop.
bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  if (!t.on_head || !*t.on_head) return true;
  HttpResponse head{t.response.status, t.response.headers, {}};
  return (*t.on_head)(head);
}

int parse_status(std::string_view status_line) {
  std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < status_line.size() && i < space + 4; ++i) {
    char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Whether the response whose headers just ended is the one the transfer answers with: not an interim (1xx)
// response, nor a redirect that libcurl goes on to follow. (A proxy's answer to CONNECT never reaches the
// header callback: CURLOPT_SUPPRESS_CONNECT_HEADERS.)
bool final_head(const Transfer& t) {
  const int status = t.response.status;
  if (status < 200) return false;
  return !(t.follows_redirects && status >= 300 && status < 400 && t.response.header("location"));
}

// libcurl hands over every header line of every response it reads, including interim (1xx) responses and
// redirects it follows: a status line starts the headers afresh, so the last response's remain. The empty
// line that ends the final response's headers hands the head over at once: an event stream's head may come
// long before its first byte, and a caller may be waiting for it.
std::size_t on_header_line(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  std::string_view line(buffer, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.empty()) {
      if (!t.head_delivered && final_head(t) && !deliver_head(t)) {
        t.stopped_by_caller = true;
        return 0;
      }
    } else if (line.starts_with("HTTP/")) {
      t.response.status = parse_status(line);
      t.response.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded line continues the previous header's value.
      if (!t.response.headers.empty()) {
        t.response.headers.back().second += ' ';
        t.response.headers.back().second += trim(line);
      }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.response.headers.emplace_back(to_lower_ascii(line.substr(0, colon)),
                                      std::string(trim(line.substr(colon + 1))));
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return size * count;
}

std::size_t on_body_data(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  std::string_view chunk(buffer, size * count);
  if (t.cancel && t.cancel->cancelled()) return 0;
  try {
    if (!deliver_head(t)) {
      t.stopped_by_caller = true;
      return 0;
    }
    if (t.on_data) {
      if (*t.on_data && !(*t.on_data)(chunk)) {
        t.stopped_by_caller = true;
        return 0;
      }
    } else if (t.max_body && chunk.size() > t.max_body - t.response.body.size()) {
      t.too_large = true;
      return 0;
    } else {
      t.response.body.append(chunk);
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
  return chunk.size();
}

bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Header names and the method must be tokens, and no value may break a line: text from outside (a key,
// a configured header) must never add headers or requests of its own.
Result<void> request_check(const HttpRequest& request) {
  if (!is_token(request.method)) return fail("VALIDATION_ERROR", "Invalid HTTP method", 400);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail("VALIDATION_ERROR", "Invalid HTTP header name", 400);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("VALIDATION_ERROR", "Invalid value of HTTP header " + name, 400);
    }
  }
  return {};
}

// The text libcurl is given: the URL parser's serialisation of the request's address, never the address as
// the caller wrote it. libcurl reads addresses by rules of its own (a backslash, an "@" after it, a tab), so
// raw text could reach another server than the one the caller judged by the program's parser; the
// serialisation is read the same way by both. An address that parser does not take as http or https is a
// transport failure, as libcurl itself reports one.
Result<std::string> address_as_sent(const std::string& url) {
  const std::optional<WebUrl> parsed = web_url_parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return fail("NETWORK_ERROR", "Not an http or https address", 503);
  return parsed->href();
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_lib().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Adds one line to the list; false when libcurl could not (the list is kept as it was).
bool slist_append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_lib().slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

Result<HeaderList> header_list(const HttpHeaders& headers) {
  HeaderList list;
  bool has_expect = false;
  for (const auto& [name, value] : headers) {
    if (to_lower_ascii(name) == "expect") has_expect = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!slist_append(list, value.empty() ? name + ";" : name + ": " + value))
      return fail_internal("out of memory");
  }
  // libcurl would otherwise ask large bodies for "100 Continue" and stall on servers that never answer it.
  if (!has_expect && !slist_append(list, "Expect:")) return fail_internal("out of memory");
  return list;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_lib().easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_lib().multi_cleanup(multi); }
};

Result<void> easy_setup(CURL* easy, const HttpClientShared& shared, const HttpRequest& request,
                        const std::string& url, curl_slist* headers, curl_slist* resolve, Transfer& t) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_lib().easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_SHARE, shared.share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store as OpenSSL itself finds it: SSL_CERT_FILE and SSL_CERT_DIR when set, else libcurl's
  // built-in bundle (the system's).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_CAPATH, dir);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) set(CURLOPT_MAXREDIRS, kMaxRedirects);
  if (!shared.config.user_agent.empty()) set(CURLOPT_USERAGENT, shared.config.user_agent.c_str());
  if (shared.config.connect_timeout_ms > 0) set(CURLOPT_CONNECTTIMEOUT_MS, shared.config.connect_timeout_ms);
  if (shared.config.no_proxy) set(CURLOPT_NOPROXY, "*");
  if (request.timeout_ms > 0) set(CURLOPT_TIMEOUT_MS, request.timeout_ms);
  set(CURLOPT_HTTPHEADER, headers);
  if (resolve) set(CURLOPT_RESOLVE, resolve);
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

  const std::string& method = request.method;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (rc != CURLE_OK) return fail_internal(curl_lib().easy_strerror(rc));
  return {};
}

std::unexpected<CommandError> transport_failure(CURLcode code, const Transfer& t) {
  std::string text = t.error_text[0] ? std::string(t.error_text) : std::string(curl_lib().easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) return fail("TIMEOUT", text, 504);
  return fail("NETWORK_ERROR", text, 503);
}

std::unexpected<CommandError> cancelled_failure() { return fail("CANCELLED", "Cancelled", 499); }

// The calling thread's multi handle, kept: making and closing a handle's wakeup socket pair for every
// request is a good part of a short request's cost. A transfer started from inside another one's callback
// on the same thread gets a handle of its own, since libcurl does not let a handle be driven re-entrantly.
struct ThreadMulti {
  std::unique_ptr<CURLM, MultiFree> kept{curl_lib().multi_init()};
  bool busy = false;
};

// Runs one transfer alone on a multi handle, so that a cancel can wake its wait at once.
Result<void> transfer_run(CURL* easy, Transfer& t) {
  thread_local ThreadMulti thread_multi;
  std::unique_ptr<CURLM, MultiFree> own;
  const bool reuse = !thread_multi.busy && thread_multi.kept;
  if (!reuse) own.reset(curl_lib().multi_init());
  CURLM* const multi_handle = reuse ? thread_multi.kept.get() : own.get();
  if (!multi_handle) return fail_internal("could not start an HTTP transfer");
  struct Busy {
    bool* flag;
    ~Busy() {
      if (flag) *flag = false;
    }
  } busy{reuse ? &thread_multi.busy : nullptr};
  if (reuse) thread_multi.busy = true;
  if (CURLMcode mc = curl_lib().multi_add_handle(multi_handle, easy); mc != CURLM_OK) {
    return fail_internal(curl_lib().multi_strerror(mc));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_lib().multi_remove_handle(multi, easy); }
  } detach{multi_handle, easy};
  // Declared after the handle is attached: it is unregistered (waiting out a running wakeup) before the
  // transfer leaves the handle. A wakeup that comes too late only ends the next transfer's first wait early.
  CancelRegistration wake;
  if (t.cancel) wake = t.cancel->on_cancel([m = multi_handle] { curl_lib().multi_wakeup(m); });

  while (true) {
    if (t.cancel && t.cancel->cancelled()) return cancelled_failure();
    int running = 0;
    CURLMcode mc = curl_lib().multi_perform(multi_handle, &running);
    if (mc != CURLM_OK) return fail("NETWORK_ERROR", curl_lib().multi_strerror(mc), 503);
    if (running == 0) break;
    mc = curl_lib().multi_poll(multi_handle, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) return fail("NETWORK_ERROR", curl_lib().multi_strerror(mc), 503);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_lib().multi_info_read(multi_handle, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.too_large) return fail("TOO_LARGE", "The answer is larger than " + std::to_string(t.max_body) + " bytes", 502);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_by_caller)) return {};
  if (t.cancel && t.cancel->cancelled()) return cancelled_failure();
  return transport_failure(code, t);
}

Result<HttpResponse> http_transfer(const HttpClient& client, const HttpRequest& request, Transfer& t) {
  if (!client.shared) return fail_internal("the HTTP client is not set up");
  TRY(request_check(request));
  const std::string url = TRY(address_as_sent(request.url));
  if (t.cancel && t.cancel->cancelled()) return cancelled_failure();
  t.follows_redirects = request.follow_redirects;
  HeaderList headers = TRY(header_list(request.headers));
  HeaderList resolve;
  for (const std::string& entry : request.resolve)
    if (!slist_append(resolve, entry)) return fail_internal("out of memory");
  std::unique_ptr<CURL, EasyFree> easy(curl_lib().easy_init());
  if (!easy) return fail_internal("could not start an HTTP transfer");
  TRY(easy_setup(easy.get(), *client.shared, request, url, headers.get(), resolve.get(), t));
  TRY(transfer_run(easy.get(), t));
  if (t.response.status == 0) {
    long status = 0;
    curl_lib().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
  }
  // A response without a body still shows its head to a streaming caller.
  if (!t.stopped_by_caller) deliver_head(t);
  return std::move(t.response);
}

}  // namespace

Result<HttpClient> http_client_new(HttpClientConfig config) {
  TRY(curl_global_setup());
  auto shared = std::make_shared<HttpClientShared>();
  shared->config = std::move(config);
  shared->share = curl_lib().share_init();
  if (!shared->share) return fail_internal("could not create the HTTP connection pool");
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl_lib().share_setopt(shared->share, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &share_lock);
  set(CURLSHOPT_UNLOCKFUNC, &share_unlock);
  set(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return fail_internal(curl_lib().share_strerror(rc));
  return HttpClient{std::move(shared)};
}

Result<HttpClient> http_client_kept(std::string_view name, const HttpClientConfig& config) {
  static std::mutex mu;
  // Never destroyed: transfers on other threads may still hold a pool while the program exits.
  static auto* kept = new std::map<std::string, HttpClient, std::less<>>();
  std::lock_guard lock(mu);
  if (auto it = kept->find(name); it != kept->end()) return it->second;
  HttpClient client = TRY(http_client_new(config));
  kept->emplace(std::string(name), client);
  return client;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request, const Cancel* cancel) {
  Transfer t;
  t.cancel = cancel;
  t.max_body = request.max_body;
  return http_transfer(client, request, t);
}

Result<HttpResponse> http_send_stream(const HttpClient& client, const HttpRequest& request,
                                      const Cancel* cancel, const HttpOnData& on_data,
                                      const HttpOnHead& on_head) {
  Transfer t;
  t.cancel = cancel;
  t.on_data = &on_data;
  t.on_head = &on_head;
  return http_transfer(client, request, t);
}
