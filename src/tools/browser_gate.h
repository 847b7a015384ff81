// The one road out of the agent's browser: an HTTP proxy of our own on 127.0.0.1 that the browser must use
// for every request, loopback included (pages, subresources, redirect hops, WebSockets, form posts).
//
// For each request the gate resolves the host itself, judges the addresses it got and then connects to
// exactly those, so what the browser's own resolver would say never matters (a name that answers public
// once and local the next time cannot slip through). A host that is local or private is refused before
// anything leaves, unless the run that drives the browser allowed that host and port (or runs in mode
// "auto"): the tool then asks the user about the page's address and loads it again once allowed.
//
// Only processes of this account may use the gate: another account of the machine could otherwise reach
// the services this user allowed through it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/url.h"

// Where a host leads: the addresses to connect to, and whether any of them is local or private. A
// localhost name leads to this machine whatever the resolver says; a name that does not resolve here
// counts as local (the browser might still find it by other means) and has no address.
struct HostJudgement {
  std::vector<std::string> addresses;
  bool local = false;
};
HostJudgement browser_host_judge(const WebUrl& url);

// Tests only: answers the addresses of a name in place of the system resolver (an empty answer: the
// name does not resolve); nullptr restores the system's.
void browser_resolver_set_for_test(std::function<std::vector<std::string>(const std::string& host)> resolver);

// What the run that drives the browser allows: every local address ("auto"), or these origins'
// hosts and ports ("scheme://host:port" as web_url_parse serialises them).
struct GatePolicy {
  bool any_local = false;
  std::vector<std::string> origins;
};

class BrowserGate {
 public:
  // Listens on a port of 127.0.0.1 the system picks.
  static std::expected<std::unique_ptr<BrowserGate>, std::string> start();
  // Stops accepting, ends every connection it carries and waits for them.
  ~BrowserGate();
  BrowserGate(const BrowserGate&) = delete;
  BrowserGate& operator=(const BrowserGate&) = delete;

  std::uint16_t port() const;
  // Applies to every request from now on.
  void policy_set(GatePolicy policy);

  struct State;

 private:
  explicit BrowserGate(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
