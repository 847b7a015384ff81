#include "tools/browser_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"
#include "tools/web_fetch.h"

using Clock = std::chrono::steady_clock;

namespace {
// Bounds the request head from the browser and the answer head from the server alike; it is tested
// between reads, so a buffer can pass it by up to one chunk.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Counts worker threads, one per connection, open tunnels included.
constexpr std::size_t kConnectionLimit = 64;
// Covers the whole request head, so a client that trickles bytes does not gain time with each one.
constexpr auto kHeadWait = std::chrono::seconds(30);
// Applies to each address in turn: a host with three silent addresses can take 30 seconds to fail.
constexpr auto kConnectWait = std::chrono::seconds(10);
// Applies to each stall, not to the whole transfer: a slow receiver that keeps taking some bytes
// is not cut off.
constexpr auto kSendWait = std::chrono::seconds(60);

std::mutex resolver_mu;
std::function<std::vector<std::string>(const std::string&)> test_resolver;  // guarded by resolver_mu

// A failed lookup comes back as an empty list, which browser_host_judge counts as local, so a name
// that cannot be resolved is not mistaken for a public one.
std::vector<std::string> resolve(const std::string& host, std::uint16_t port) {
  {
    // The lock covers the test resolver's call, so that function must not call
    // browser_resolver_set_for_test itself. It is released before the system lookup, which lets
    // workers resolve slow names side by side.
    std::lock_guard hold(resolver_mu);
    if (test_resolver) return test_resolver(host);
  }
  auto found = host_resolve(host, std::to_string(port));
  return found ? *found : std::vector<std::string>{};
}
}  // namespace

HostJudgement browser_host_judge(const WebUrl& url) {
  HostJudgement judged;
  // A literal address needs no lookup: it is its own single answer.
  if (url.host_kind == UrlHostKind::Ipv4 || url.host_kind == UrlHostKind::Ipv6) {
    judged.addresses = {url.host_bare()};
    judged.local = !ip_is_public(url.host_bare());
    return judged;
  }
  // Local is the starting answer, so a kind of host that is neither an address nor a domain leaves
  // here as local with no address to connect to.
  judged.local = true;
  if (url.host_kind != UrlHostKind::Domain) return judged;
  if (host_name_is_localhost(url.host)) {
    judged.addresses = {"127.0.0.1", "::1"};
    return judged;
  }
  judged.addresses = resolve(url.host_bare(), url.port_or_default());
  judged.local = judged.addresses.empty() ||
                 std::ranges::any_of(judged.addresses, [](const std::string& address) { return !ip_is_public(address); });
  return judged;
}

std::optional<WebUrl> browser_url_origin(std::string_view address) {
  std::string text(trim(address));
  for (std::string_view wrapper : {"blob:", "filesystem:"})
    if (to_lower_ascii(text.substr(0, wrapper.size())) == wrapper) {
      text.erase(0, wrapper.size());
      // Only one wrapper is taken off; what is left must itself be an http or https address.
      break;
    }
  std::optional<WebUrl> url = web_url_parse(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  return url;
}

std::string browser_origin_text(const WebUrl& url) {
  return url.scheme + "://" + url.host + ":" + std::to_string(url.port_or_default());
}

std::vector<std::string> browser_approved_addresses(bool any_local, const std::vector<BrowserApproval>& approvals,
                                                    const WebUrl& url, const HostJudgement& judged) {
  if (any_local) return judged.addresses;
  std::vector<std::string> covered;
  for (const BrowserApproval& approval : approvals) {
    const std::optional<WebUrl> granted = web_url_parse(approval.origin);
    if (!granted || granted->host != url.host || granted->port_or_default() != url.port_or_default()) continue;
    // Several approvals may name the same host and port; their addresses add up, each listed once.
    for (const std::string& address : judged.addresses)
      if (std::ranges::find(approval.addresses, address) != approval.addresses.end() &&
          std::ranges::find(covered, address) == covered.end())
        covered.push_back(address);
  }
  return covered;
}

void browser_resolver_set_for_test(std::function<std::vector<std::string>(const std::string& host)> resolver) {
  std::lock_guard hold(resolver_mu);
  test_resolver = std::move(resolver);
}

// Shared by the owner's thread, the acceptor and the workers. The descriptors and the port are set
// before the acceptor starts and stay as they are until it is joined, so they are read without the
// mutex.
struct BrowserGate::State {
  UniqueFd listener;
  UniqueFd stop;  // an eventfd, written once: every wait of the gate ends
  std::uint16_t port = 0;
  mutable std::mutex mu;
  GatePolicy policy;     // guarded by mu
  GateSources sources;   // guarded by mu
  bool moving = false;   // guarded by mu
  std::list<std::pair<std::string, std::string>> refusals;  // guarded by mu: host:port and why, newest first
  std::thread acceptor;
};

namespace {
using State = BrowserGate::State;

// Waits until `fd` is ready for `events`; false when the gate stops or the deadline passes first.
bool wait_ready(State& s, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew in each round, so a signal or a capped poll does not extend
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {s.stop.get(), POLLIN, 0}};
    // The cap keeps the value within poll's int; a longer wait simply goes round again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    // Looked at before the socket, so a stopping gate wins even when the socket is ready too.
    if (fds[1].revents) return false;
    if (ready > 0 && fds[0].revents) return true;
  }
}

bool send_all(State& s, int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(s, fd, POLLOUT, Clock::now() + kSendWait)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the end of a message head; the head's length (the blank line included) or none.
std::optional<std::size_t> read_head(State& s, int fd, std::string& buffer) {
  // Set once, outside the loop, so that all reads of this head share it.
  const auto deadline = Clock::now() + kHeadWait;
  char chunk[8192];
  for (;;) {
    // For "GET / HTTP/1.1" and a blank line the mark is found at 14 and the result is 18. The
    // buffer may already hold bytes past that point, which serve splits off and forwards.
    if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    if (buffer.size() > kHeadLimit) return std::nullopt;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(s, fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

void reply(State& s, int fd, int status, std::string_view reason, const std::string& body) {
  send_all(s, fd,
           fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\nProxy-Connection: close\r\n\r\n{}",
                       status, reason, body.size(), body));
}

// Whether the connection comes from a process of this account: the kernel's table of TCP sockets names
// the owner of the client's end.
bool peer_is_this_account(int fd) {
  // Only IPv4 is handled, which fits a listener bound to 127.0.0.1.
  sockaddr_in peer{}, self{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return false;
  size = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0) return false;
  const std::string client_end = fmt::format("{:08X}:{:04X}", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  const std::string our_end = fmt::format("{:08X}:{:04X}", self.sin_addr.s_addr, ntohs(self.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Drops the line of column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    // Both ends of a loopback connection have a row, with the addresses swapped. The one whose
    // local side is the client's end carries the client's uid; the other would just name this
    // process.
    if (local == client_end && remote == our_end) return uid == static_cast<long>(::getuid());
  }
  // A connection that is not in the table, or a table that cannot be read, counts as foreign.
  return false;
}

constexpr std::size_t kRefusalsKept = 32;

// Whether a page of this origin may reach local addresses under the policy.
bool source_allowed(const GatePolicy& policy, bool moving, const std::string& origin) {
  // Handled before parsing, as about:blank has no http origin and would be turned down below.
  if (origin == kGateBlankPage) return moving;
  const std::optional<WebUrl> url = browser_url_origin(origin);
  if (!url) return false;
  const HostJudgement judged = browser_host_judge(*url);
  // A public page is turned down even under any_local: that flag widens which local addresses
  // count, not which pages may ask.
  if (!judged.local) return false;
  return !browser_approved_addresses(policy.any_local, policy.approvals, *url, judged).empty();
}

// The addresses a request to a local host may go to, or why it may not go at all.
std::expected<std::vector<std::string>, std::string> local_addresses(State& s, const WebUrl& url, const HostJudgement& judged) {
  GatePolicy policy;
  GateSources sources;
  bool moving = false;
  {
    // The values are copied and the lock dropped before any lookup or the sources callback runs.
    // Holding it would stall the setters for that long, and would deadlock if the callback called
    // back into the gate.
    std::lock_guard hold(s.mu);
    policy = s.policy;
    sources = s.sources;
    moving = s.moving;
  }
  // What a run allowed ends with the run, whenever the page's next call comes.
  if (policy.run && policy.run->expired())
    return std::unexpected(fmt::format("{} is a local or private address, and the run that allowed this page has ended.", url.host_port()));
  std::vector<std::string> addresses = browser_approved_addresses(policy.any_local, policy.approvals, url, judged);
  // A host that did not resolve ends here as well, even under any_local, since it has no address
  // to cover.
  if (addresses.empty()) {
    // Only picks the wording: it tells a host that was never approved from one whose approved
    // addresses no longer match.
    const bool named = std::ranges::any_of(policy.approvals, [&](const BrowserApproval& approval) {
      const std::optional<WebUrl> granted = web_url_parse(approval.origin);
      return granted && granted->host == url.host && granted->port_or_default() == url.port_or_default();
    });
    if (named && !judged.addresses.empty())
      return std::unexpected(fmt::format("{} now leads to another address than the one the user allowed for it.", url.host_port()));
    return std::unexpected(fmt::format("{} is a local or private address that the user has not allowed for this page.", url.host_port()));
  }
  // Judged by what could have made the request, at this moment: the browser cannot say which of them did.
  auto origins = sources ? sources() : std::expected<std::vector<std::string>, std::string>(std::unexpected("no page is known"));
  // Not knowing who asks is a refusal, just as having no sources set is.
  if (!origins)
    return std::unexpected(fmt::format("{} is a local or private address, and the gate could not tell which page asks for it ({}).",
                                       url.host_port(), origins.error()));
  // One origin that fails is enough to refuse, whichever page really made the request.
  for (const std::string& origin : *origins)
    if (!source_allowed(policy, moving, origin))
      return std::unexpected(fmt::format("{} is a local or private address, and only a page of an address the user allowed may reach it; "
                                         "this browser holds a page of {}.",
                                         url.host_port(), origin.empty() ? "an address that cannot be told" : origin));
  return addresses;
}

void refusal_note(State& s, const std::string& host_port, const std::string& why) {
  std::lock_guard hold(s.mu);
  // Removing the earlier entry first keeps one reason per host:port, so the latest one is what
  // refusal_for finds, and repeated refusals of one host do not push out the others.
  std::erase_if(s.refusals, [&](const auto& entry) { return entry.first == host_port; });
  s.refusals.emplace_front(host_port, why);
  if (s.refusals.size() > kRefusalsKept) s.refusals.pop_back();
}

// Tries the addresses in the order given and returns the first connected socket, or an empty one.
// It takes addresses, not a name, so no second lookup can lead elsewhere.
UniqueFd connect_any(State& s, const std::vector<std::string>& addresses, std::uint16_t port) {
  for (const std::string& address : addresses) {
    sockaddr_storage to{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    } else {
      continue;
    }
    UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), size) != 0) {
      // A non-blocking connect normally reports EINPROGRESS and finishes later. Leaving by
      // continue closes this socket before the next address is tried.
      if (errno != EINPROGRESS || !wait_ready(s, fd.get(), POLLOUT, Clock::now() + kConnectWait)) continue;
      // A failed connect makes the socket writable too, so readiness alone proves nothing;
      // SO_ERROR tells success from failure.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    return fd;
  }
  return UniqueFd();
}

// The message head without the headers that concern only this hop, closed with "Connection: close":
// every connection carries one request, so each request the browser makes meets the gate.
std::string head_for_one_request(std::string_view first_line, std::string_view head) {
  // The caller gives the first line because serve rewrites it for the server, while relay passes
  // the status line on as it was. The loop below therefore starts at the first line break of the
  // head.
  std::string out(first_line);
  out += "\r\n";
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    // The blank line ends the headers; the one closing the new head is written after the loop.
    if (line.empty()) break;
    const std::string name = to_lower_ascii(trim(line.substr(0, line.find(':'))));
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive" || name == "proxy-authorization") continue;
    out += line;
    out += "\r\n";
  }
  out += "Connection: close\r\nProxy-Connection: close\r\n\r\n";
  return out;
}

// Carries bytes both ways until the far side closes. With `one_response` the first final answer's head
// is rewritten to close the connection after it, so the browser cannot send a second request down it.
void relay(State& s, int client, int upstream, bool one_response) {
  std::string head;
  // A tunnel's bytes are opaque, so nothing in them is parsed: the head counts as done from the
  // start.
  bool head_done = !one_response;
  int from_client = client;
  char chunk[65536];
  for (;;) {
    // There is no time limit here: a quiet tunnel lives until a side closes, an error occurs or
    // the gate stops.
    pollfd fds[3] = {{from_client, POLLIN, 0}, {upstream, POLLIN, 0}, {s.stop.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got > 0) {
        if (!send_all(s, upstream, {chunk, static_cast<std::size_t>(got)})) return;
      } else if (got == 0 && !one_response) {
        ::shutdown(upstream, SHUT_WR);
        // poll skips a negative descriptor. A socket at its end stays readable, so leaving it in
        // would make this loop spin while the far side is still sending.
        from_client = -1;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    }
    if (fds[1].revents) {
      const ssize_t got = ::recv(upstream, chunk, sizeof chunk, 0);
      if (got == 0) return;
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (head_done) {
        if (!send_all(s, client, {chunk, static_cast<std::size_t>(got)})) return;
        continue;
      }
      head.append(chunk, static_cast<std::size_t>(got));
      // One read may hold several heads, such as a 100 followed by the 200, so the loop goes on
      // until the final head is passed or more bytes are needed.
      while (!head_done) {
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (head.size() > kHeadLimit) return;
          break;
        }
        const std::string_view whole(head.data(), end + 4);
        const std::string_view status_line = whole.substr(0, whole.find("\r\n"));
        // Index 9 is the first digit of the status, right after the nine characters "HTTP/1.1 ".
        // 101 is taken as final, since after it the connection no longer carries HTTP answers.
        const bool informational = status_line.size() > 9 && status_line[9] == '1' && !status_line.substr(9).starts_with("101");
        // An interim head is forwarded untouched; closing headers belong on the final one.
        std::string out = informational ? std::string(whole) : head_for_one_request(status_line, whole);
        head_done = !informational;
        // After a final head, the body bytes read along with it go out at once. After an interim
        // one nothing is added: "HTTP/1.1 100 Continue" with its blank line takes 25 bytes off the
        // buffer, and the next round begins at the following status line.
        out += head.substr(end + 4, head_done ? std::string::npos : 0);
        head.erase(0, head_done ? std::string::npos : end + 4);
        if (!send_all(s, client, out)) return;
      }
    }
  }
}

// The path and query of an absolute http address as its server expects them.
std::string origin_form(std::string_view target) {
  const std::size_t authority = target.find("://");
  const std::size_t start = target.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
  std::string_view rest = start == std::string_view::npos ? std::string_view() : target.substr(start);
  rest = rest.substr(0, rest.find('#'));
  std::string path;
  if (rest.empty() || rest.front() != '/') path = "/";
  path.append(rest);
  return path;
}

// Owns both sockets, so every return closes them. Checks run from cheap to costly, and nothing is
// sent to the target until the host has been judged.
void serve(State& s, UniqueFd client) {
  // Comes before reading, so a process of another account gets no answer at all, just a closed
  // connection.
  if (!peer_is_this_account(client.get())) return;
  std::string buffer;
  const std::optional<std::size_t> head_end = read_head(s, client.get(), buffer);
  if (!head_end) return;
  const std::string head = buffer.substr(0, *head_end);
  // Bytes that came with the head: the start of a form's body, or a tunnel's first data sent
  // early. They must be forwarded before relay starts, as it reads only from the sockets.
  const std::string rest = buffer.substr(*head_end);
  const std::string_view first_line = std::string_view(head).substr(0, head.find("\r\n"));
  const std::size_t space = first_line.find(' ');
  const std::size_t second = space == std::string_view::npos ? space : first_line.find(' ', space + 1);
  if (second == std::string_view::npos) return reply(s, client.get(), 400, "Bad Request", "Malformed request");
  const std::string method(first_line.substr(0, space));
  const std::string target(first_line.substr(space + 1, second - space - 1));
  const std::string version(first_line.substr(second + 1));
  const bool tunnel = method == "CONNECT";
  std::optional<WebUrl> url;
  if (tunnel && target.find_first_of("/?#@\\") == std::string::npos)
    url = web_url_parse("https://" + target + "/");
  else if (!tunnel && to_lower_ascii(target.substr(0, 7)) == "http://")
    url = web_url_parse(target);
  if (!url || url->host.empty() || (!tunnel && url->scheme != "http"))
    return reply(s, client.get(), 400, "Bad Request", "Only absolute http addresses and tunnels are carried");

  HostJudgement judged = browser_host_judge(*url);
  // A public host skips the approvals and page origins entirely.
  if (judged.local) {
    auto addresses = local_addresses(s, *url, judged);
    if (!addresses) {
      refusal_note(s, url->host_port(), addresses.error());
      return reply(s, client.get(), 403, "Forbidden", addresses.error());
    }
    // Only where the approval holds: the address that was judged is the address connected to.
    judged.addresses = std::move(*addresses);
  }
  if (judged.addresses.empty()) return reply(s, client.get(), 502, "Bad Gateway", fmt::format("{} could not be resolved", url->host));
  UniqueFd upstream = connect_any(s, judged.addresses, url->port_or_default());
  if (!upstream) return reply(s, client.get(), 502, "Bad Gateway", fmt::format("Could not connect to {}", url->host_port()));
  if (tunnel) {
    // Sent only once the far side is connected, so earlier failures can still be answered with a
    // proper status.
    if (!send_all(s, client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!rest.empty() && !send_all(s, upstream.get(), rest)) return;
    return relay(s, client.get(), upstream.get(), false);
  }
  const std::string request_line = method + " " + origin_form(target) + " " + version;
  if (!send_all(s, upstream.get(), head_for_one_request(request_line, head) + rest)) return;
  relay(s, client.get(), upstream.get(), true);
}

// The flag is shared with the thread, which sets it as its last step; the acceptor can then join
// finished workers without waiting on busy ones.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Runs on the acceptor thread alone, so the list of workers needs no lock.
void accept_loop(State& s) {
  std::list<Worker> workers;
  for (;;) {
    pollfd fds[2] = {{s.listener.get(), POLLIN, 0}, {s.stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    // The listener is non-blocking, so a client that vanished between poll and accept gives an
    // error here instead of a hang.
    const int fd = ::accept4(s.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Owned from here on, so a connection over the limit is closed by the continue below.
    UniqueFd client(fd);
    // Finished threads are collected when the next connection arrives. The join must come before
    // the erase, because destroying a joinable std::thread ends the program.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    if (workers.size() >= kConnectionLimit) continue;  // the browser retries; its limit per proxy is lower
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The descriptor crosses as a plain int and is owned again inside the thread, which closes it
    // before the flag is set.
    workers.push_back(Worker{std::thread([&s, done, taken = client.release()] {
                                serve(s, UniqueFd(taken));
                                done->store(true);
                              }),
                              done});
  }
  // Workers hold State by reference, so this loop must not return before they do; the stop event
  // ends their socket waits.
  for (Worker& w : workers) w.thread.join();
}
}  // namespace

BrowserGate::BrowserGate(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<BrowserGate>, std::string> BrowserGate::start() {
  auto state = std::make_shared<State>();
  state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->stop || !state->listener) return std::unexpected(fmt::format("Could not start the browser's gate: {}", std::strerror(errno)));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Loopback only, with the port left at 0 so the system picks one; getsockname then reads back
  // which.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(state->listener.get(), 128) != 0 ||
      ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return std::unexpected(fmt::format("Could not start the browser's gate: {}", std::strerror(errno)));
  state->port = ntohs(at.sin_port);
  // Started last, after everything that can fail with an error, so those early returns leave no
  // thread behind. It borrows State through a raw pointer, which the destructor's join keeps
  // valid.
  state->acceptor = std::thread([raw = state.get()] { accept_loop(*raw); });
  return std::unique_ptr<BrowserGate>(new BrowserGate(std::move(state)));
}

BrowserGate::~BrowserGate() {
  // An eventfd takes writes of exactly eight bytes. Nobody reads the value back, so the descriptor
  // stays readable and wakes the acceptor and all workers, however many poll it.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->stop.get(), &one, sizeof one);
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

// Needs no lock: the port is fixed before the gate is handed out.
std::uint16_t BrowserGate::port() const { return state_->port; }

// Replaces the whole policy. A request that has already copied the old one is still judged by it,
// and open tunnels are not judged again.
void BrowserGate::policy_set(GatePolicy policy) {
  std::lock_guard hold(state_->mu);
  state_->policy = std::move(policy);
}

// The callable runs on worker threads, possibly several at once, and a copy taken earlier may
// still run after it is replaced; whatever it refers to must allow for both.
void BrowserGate::sources_set(GateSources sources) {
  std::lock_guard hold(state_->mu);
  state_->sources = std::move(sources);
}

void BrowserGate::moving_set(bool moving) {
  std::lock_guard hold(state_->mu);
  state_->moving = moving;
}

// Matches by exact text, so the caller must write the host and port as the parsed address does. It
// returns a copy, which stays valid when the list changes.
std::optional<std::string> BrowserGate::refusal_for(const std::string& host_port) const {
  std::lock_guard hold(state_->mu);
  for (const auto& [where, why] : state_->refusals)
    if (where == host_port) return why;
  return std::nullopt;
}

void BrowserGate::refusals_clear() {
  std::lock_guard hold(state_->mu);
  state_->refusals.clear();
}
