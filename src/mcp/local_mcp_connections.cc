/*
 * Counts the connections that wait for a request and picks the one to interrupt when they fill the
 * table. An entry starts as waiting in `admit`, `busy` and `waiting` switch it back and forth, and
 * `leave` erases it; each of them adjusts `waiting_` under `mu_` together with the entry. `busy`
 * and `leave` also signal `freed_`, so a listener that polls it knows when to try `admit` again.
 */
#include "mcp/local_mcp_connections.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

McpConnectionTable::McpConnectionTable(std::size_t max, std::chrono::milliseconds grace)
    : max_(std::max<std::size_t>(max, 1)), grace_(grace), freed_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::optional<std::uint64_t> McpConnectionTable::admit(int fd) {
  std::lock_guard hold(mu_);
  // Busy entries are not counted, so the map may hold more than `max_` connections.
  if (waiting_ >= max_) return std::nullopt;
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{.fd = fd, .waiting_since = Clock::now()});
  ++waiting_;
  return id;
}

void McpConnectionTable::on_interrupt(std::uint64_t id, std::function<void()> interrupt) {
  std::lock_guard hold(mu_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.interrupt = std::move(interrupt);
}

bool McpConnectionTable::busy(std::uint64_t id) {
  bool displaced = false;
  {
    std::lock_guard hold(mu_);
    auto found = entries_.find(id);
    // A second call changes nothing; otherwise one connection would give back two places.
    if (found == entries_.end() || found->second.busy) return false;
    found->second.busy = true;
    displaced = found->second.displaced;
    --waiting_;
  }
  freed_signal();
  return displaced;
}

void McpConnectionTable::waiting(std::uint64_t id) {
  std::lock_guard hold(mu_);
  auto found = entries_.find(id);
  if (found == entries_.end() || !found->second.busy) return;
  found->second.busy = false;
  // The grace period starts anew with each request, not with the connection.
  found->second.waiting_since = Clock::now();
  ++waiting_;
}

void McpConnectionTable::leave(std::uint64_t id) {
  {
    std::lock_guard hold(mu_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    // A busy connection gave its place back already.
    if (!found->second.busy) --waiting_;
    entries_.erase(found);
  }
  freed_signal();
}

bool McpConnectionTable::displace_one() {
  std::lock_guard hold(mu_);
  const auto now = Clock::now();
  Entry* oldest = nullptr;
  for (auto& [id, entry] : entries_) {
    // One interrupted connection will free a place, so no second one is interrupted for it.
    if (entry.displaced && !entry.busy) return true;
    if (entry.busy || entry.displaced || !entry.interrupt || now - entry.waiting_since < grace_) continue;
    // Bytes the server has not read yet may be the request it waits for: that connection keeps its place.
    int unread = 0;
    if (::ioctl(entry.fd, FIONREAD, &unread) != 0 || unread > 0) continue;
    if (!oldest || entry.waiting_since < oldest->waiting_since) oldest = &entry;
  }
  if (!oldest) return false;
  oldest->displaced = true;
  // Runs with `mu_` held, so the callback must not call into this table.
  oldest->interrupt();
  return true;
}

void McpConnectionTable::freed_signal() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(freed_.get(), &one, sizeof one);
}

void McpConnectionTable::freed_clear() {
  // Reading an eventfd resets its counter, so one read clears any number of signals.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(freed_.get(), &count, sizeof count);
}
