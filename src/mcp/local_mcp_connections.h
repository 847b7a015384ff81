// The places of the local MCP server's connections. A connection gets a place (and a thread) once it has
// sent something; at most `max` places wait for a request or read one. A connection whose request is
// whole is busy and needs no place, however long its answer takes, so a tool that runs for minutes never
// keeps a new engine run out. When a connection that has sent its request finds every place taken, the
// connection that has waited longest for its own request gives way: only one that has waited at least
// `grace` (a client that reuses a kept-alive connection does so well within that) and whose bytes the
// server has read. It is interrupted; its thread closes it when it had sent nothing of a request, and
// answers "503" with Retry-After when it was in the middle of one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/process.h"

class McpConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  McpConnectionTable(std::size_t max, std::chrono::milliseconds grace);

  // A place for the connection on `fd`, or none while every place is taken.
  std::optional<std::uint64_t> admit(int fd);
  // Set by the connection's thread: how to interrupt its wait for a request. Until then it keeps its place.
  void on_interrupt(std::uint64_t id, std::function<void()> interrupt);
  // The connection's request is whole and is being answered: it gives its place back. True when it was
  // interrupted meanwhile (it is answered and then closed).
  bool busy(std::uint64_t id);
  // The connection's answer is sent and it waits for its next request: it takes a place again.
  void waiting(std::uint64_t id);
  void leave(std::uint64_t id);
  // Interrupts the connection that has waited longest and may give way; false when none may yet. True also
  // while an interrupted one is still leaving.
  bool displace_one();

  // Readable whenever a place may have come free, for the listener's poll; `freed_clear` drains it.
  int freed_fd() const { return freed_.get(); }
  void freed_clear();

 private:
  struct Entry {
    int fd;
    Clock::time_point waiting_since;  // since the connection began to wait for its current request
    bool busy = false;
    bool displaced = false;
    std::function<void()> interrupt;
  };
  void freed_signal();

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::size_t waiting_ = 0;                 // guarded by mu_: entries that are not busy
  std::uint64_t next_id_ = 0;               // guarded by mu_
  const std::size_t max_;
  const std::chrono::milliseconds grace_;
  UniqueFd freed_;
};

// A connection's place in the table, given up (once) before its socket closes.
struct TablePlace {
  std::shared_ptr<McpConnectionTable> table;
  std::uint64_t id;
  TablePlace(std::shared_ptr<McpConnectionTable> t, std::uint64_t i) : table(std::move(t)), id(i) {}
  TablePlace(const TablePlace&) = delete;
  TablePlace& operator=(const TablePlace&) = delete;
  void give_up() {
    if (table) table->leave(id);
    table.reset();
  }
  ~TablePlace() { give_up(); }
};
